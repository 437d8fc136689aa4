/*
 * Builds the error values that yamux sessions and streams return, the default settings, and the
 * check a session runs on its settings before it starts. Go-away and stream-reset errors carry a
 * typed detail with their code and side, and Is decides by that detail, not by the text, while it
 * walks causes and joined errors.
 */
#include "protocol/yamux/config.h"

#include <unistd.h>

#include <fmt/format.h>

#include "runtime/io.h"

namespace zantor::protocol::yamux {

using runtime::ErrorKind;

Error NewGoAwayError(uint32_t code, bool remote) {
  return Error::WithDetail(
      remote ? fmt::format("remote sent go away, code: {}", code) : fmt::format("sent go away, code: {}", code),
      std::make_shared<GoAwayError>(code, remote));
}

Error NewStreamError(uint32_t code, bool remote) {
  return Error::WithDetail(remote ? fmt::format("stream reset by remote, error code: {}", code)
                                  : fmt::format("stream reset, error code: {}", code),
                           std::make_shared<StreamError>(code, remote));
}

const Error ErrInvalidVersion = Error::New("invalid protocol version");
const Error ErrInvalidMsgType = Error::New("invalid msg type");
const Error ErrStreamsExhausted = Error::New("streams exhausted");
const Error ErrDuplicateStream = Error::New("duplicate stream initiated");
// Wraps the I/O contract's deadline error, so callers check one sentinel
// whatever the stream kind.
const Error ErrTimeout = Error::WithCause("i/o deadline reached", runtime::detail::DeadlineExceeded(),
                                          ErrorKind::Timeout | ErrorKind::Temporary);
const Error ErrStreamClosed = Error::New("stream closed", runtime::Kinds(ErrorKind::Closed));
const Error ErrStreamReset = Error::New("stream reset");
const Error ErrConnectionWriteTimeout = Error::New("connection write timeout", Kinds(ErrorKind::Timeout));
const Error ErrKeepAliveTimeout = Error::New("keepalive timeout", Kinds(ErrorKind::Timeout));
const Error ErrSessionShutdown = NewGoAwayError(0, false);
const Error ErrRemoteGoAway = NewGoAwayError(0, true);
const Error ErrSendLoopDone = Error::New("send loop done");

namespace {

class stderrWriter final : public runtime::Writer {
 public:
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::write(2, p.data() + done, p.size() - done);
      // A failed or empty write ends the loop and reports the bytes written so far, so a broken
      // standard error cannot make it spin.
      if (n <= 0) return {done, runtime::ErrShortWrite};
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }
};

// Whether one error (not its causes) matches target under the rules above.
bool matchOne(const Error& e, const Error& target) {
  if (e == target) return true;
  if (auto* g = dynamic_cast<const GoAwayError*>(e.Detail())) {
    // The shared go-away errors are tested by side before codes are compared: a remote go-away
    // with code 2 must match ErrRemoteGoAway, whose own detail holds code 0.
    if (target == ErrRemoteGoAway) return g->Remote;
    if (target == ErrSessionShutdown) return !g->Remote;
    if (target == ErrStreamReset) return true;
    if (auto* t = dynamic_cast<const GoAwayError*>(target.Detail()))
      return t->ErrorCode == g->ErrorCode && t->Remote == g->Remote;
    return false;
  }
  if (auto* s = dynamic_cast<const StreamError*>(e.Detail())) {
    if (target == ErrStreamReset) return true;
    if (auto* t = dynamic_cast<const StreamError*>(target.Detail()))
      return t->ErrorCode == s->ErrorCode && t->Remote == s->Remote;
  }
  return false;
}

}  // namespace

bool Is(const Error& err, const Error& target) {
  // A null error matches only a null target.
  if (!err) return !target;
  if (matchOne(err, target)) return true;
  // Qualified, because argument-dependent lookup on runtime::Error would also bring in
  // runtime::Is.
  if (err.Cause() && yamux::Is(err.Cause(), target)) return true;
  // Joined errors count too: a session that fails gives its streams ErrStreamReset joined with the
  // reason, and both must match.
  for (const auto& j : err.Joined()) {
    if (yamux::Is(j, target)) return true;
  }
  return false;
}

std::shared_ptr<Config> DefaultConfig() {
  auto c = std::make_shared<Config>();
  c->LogOutput = std::make_shared<stderrWriter>();
  return c;
}

Error VerifyConfig(const Config& c) {
  // The first failing check decides the message, so the order of the checks is visible to callers.
  if (c.AcceptBacklog <= 0) return Error::New("backlog must be positive");
  if (c.EnableKeepAlive && c.KeepAliveInterval <= runtime::Duration::zero())
    return Error::New("keep-alive interval must be positive");
  if (c.MeasureRTTInterval <= runtime::Duration::zero()) return Error::New("measure-rtt interval must be positive");
  // 262144 is also the amount a session reserves for each new stream.
  if (c.InitialStreamWindowSize < 262144) return Error::New("InitialStreamWindowSize must be larger or equal 256 kB");
  if (c.MaxStreamWindowSize < c.InitialStreamWindowSize)
    return Error::New("MaxStreamWindowSize must be larger than the InitialStreamWindowSize");
  // The limit includes the 12-byte frame header: Stream::writeChunk subtracts it in unsigned
  // arithmetic, which a limit below 12 would wrap.
  if (c.MaxMessageSize < 1024) return Error::New("MaxMessageSize must be greater than a kilobyte");
  if (c.WriteCoalesceDelay < runtime::Duration::zero()) return Error::New("WriteCoalesceDelay must be >= 0");
  if (c.PingBacklog <= 0) return Error::New("PingBacklog must be > 0");
  return {};
}

}  // namespace zantor::protocol::yamux
