#include "protocol/mieru/apis/client/handshake.h"

#include "protocol/mieru/common/panic.h"
#include "runtime/errorf.h"

namespace zantor::protocol::mieru::apis::client {

using runtime::Error;
using runtime::Errorf;

namespace {
// Sets the read deadline for the response and clears it on every way out.
struct responseDeadline {
  net::Conn& c;
  responseDeadline(net::Conn& conn, runtime::TimePoint ctxDeadline) : c(conn) {
    c.SetReadDeadline(std::min(runtime::DeadlineAfter(kHandshakeTimeout), ctxDeadline));
  }
  ~responseDeadline() { c.SetReadDeadline(runtime::kNoDeadline); }
};
}  // namespace

runtime::Result<model::Response> PostDialHandshake(net::Conn& conn, const model::NetAddrSpec& dst,
                                                   runtime::TimePoint ctxDeadline) {
  model::Request req;
  if (dst.Net.rfind("tcp", 0) == 0)
    req.Command = model::kConnectCommand;
  else if (dst.Net.rfind("udp", 0) == 0)
    req.Command = model::kUDPAssociateCommand;
  else
    return Errorf("unsupported network type {}", dst.Net);
  req.DstAddr = dst.Addr;
  if (Error e = req.WriteToSocks5(conn)) return Error::Wrap(e, "failed to write socks5 connection request to the server");
  responseDeadline rd(conn, ctxDeadline);
  model::Response resp;
  if (Error e = resp.ReadFromSocks5(conn))
    return Error::Wrap(e, "failed to read socks5 connection response from the server");
  if (resp.Reply != 0) return Errorf("server returned socks5 error code {}", resp.Reply);
  return resp;
}

void EarlyConn::SetRequest(model::Request req) {
  std::lock_guard lk(mu_);
  if (state_ != hsState::pending) mieru::common::Panic("can't set request when handshake already done");
  request_ = std::move(req);
}

bool EarlyConn::NeedHandshake() {
  std::lock_guard lk(mu_);
  return state_ != hsState::done;
}

runtime::TimePoint EarlyConn::responseDeadlineLocked() const {
  return std::min(handshakeLimit_, writeDeadline_);
}

Error EarlyConn::SetReadDeadline(runtime::TimePoint t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
  cv_.notify_all();
  // While the response is awaited the handshake holds the session's read
  // deadline; it puts this one in place when it is done.
  if (awaitingResponse_) return {};
  return conn_->SetReadDeadline(t);
}

Error EarlyConn::SetWriteDeadline(runtime::TimePoint t) {
  std::lock_guard lk(mu_);
  writeDeadline_ = t;
  cv_.notify_all();
  if (awaitingResponse_) conn_->SetReadDeadline(responseDeadlineLocked());
  return conn_->SetWriteDeadline(t);
}

Error EarlyConn::handshake(std::span<const uint8_t> data) {
  std::optional<model::Request> req;
  {
    std::lock_guard lk(mu_);
    req = request_;
  }
  if (!req) return Error::New("request is not set");
  auto b = req->Bytes();
  if (!b) return Error::Wrap(b.error(), "failed to write socks5 object to the connection");
  b->insert(b->end(), data.begin(), data.end());
  if (auto w = conn_->Write(*b); w.err) return Error::Wrap(w.err, "failed to write socks5 object to the connection");
  {
    std::lock_guard lk(mu_);
    handshakeLimit_ = runtime::DeadlineAfter(kHandshakeTimeout);
    awaitingResponse_ = true;
    conn_->SetReadDeadline(responseDeadlineLocked());
  }
  model::Response resp;
  Error err = resp.ReadFromSocks5(*conn_);
  {
    std::lock_guard lk(mu_);
    awaitingResponse_ = false;
    conn_->SetReadDeadline(readDeadline_);
  }
  if (err) return Error::Wrap(err, "failed to read socks5 response from the server");
  if (resp.Reply != 0) return Errorf("server returned socks5 error code {}", resp.Reply);
  std::lock_guard lk(mu_);
  peerResponse_ = std::move(resp);
  return {};
}

runtime::IoResult EarlyConn::Write(std::span<const uint8_t> p) {
  std::unique_lock lk(mu_);
  if (state_ == hsState::pending) {
    state_ = hsState::running;
    lk.unlock();
    Error err = handshake(p);
    lk.lock();
    handshakeErr_ = err;
    state_ = hsState::done;
    cv_.notify_all();
    if (err) return {0, err};
    return {p.size(), {}};
  }
  // A concurrent first writer waits for the one running the handshake,
  // within its own deadline.
  while (state_ != hsState::done) {
    if (runtime::Now() >= writeDeadline_) return {0, runtime::ErrDeadlineExceeded};
    const runtime::TimePoint d = writeDeadline_;
    runtime::detail::WaitUntil(cv_, lk, d, [&] { return state_ == hsState::done || writeDeadline_ != d; });
  }
  if (handshakeErr_) return {0, handshakeErr_};
  lk.unlock();
  return conn_->Write(p);
}

runtime::IoResult EarlyConn::Read(std::span<uint8_t> p) {
  // A reader that comes before the first write waits for it (or for Close),
  // within the read deadline; a deadline changed meanwhile counts at once.
  std::unique_lock lk(mu_);
  while (state_ != hsState::done) {
    if (runtime::Now() >= readDeadline_) return {0, runtime::ErrDeadlineExceeded};
    const runtime::TimePoint d = readDeadline_;
    runtime::detail::WaitUntil(cv_, lk, d, [&] { return state_ == hsState::done || readDeadline_ != d; });
  }
  if (handshakeErr_) return {0, handshakeErr_};
  lk.unlock();
  return conn_->Read(p);
}

Error EarlyConn::Close() {
  {
    // Before any write: the handshake never runs, and waiting readers wake
    // (to read from the closed session). During the handshake the session's
    // close below ends its wait for the response.
    std::lock_guard lk(mu_);
    if (state_ == hsState::pending) {
      state_ = hsState::done;
      cv_.notify_all();
    }
  }
  return conn_->Close();
}

}  // namespace zantor::protocol::mieru::apis::client
