/*
 * Multiplexes a client's streams over one connection, turning stream writes and control frames
 * into framed bytes and handing received frames to the streams they name. Outgoing frames, whoever
 * sends them, pass through writeConn, where held-back opening bytes are joined and the padding
 * scheme cuts the first packets. One receive task reads incoming frames and looks up their stream
 * in a map shared with OpenStream and the closing paths. Run has to come before OpenStream, so
 * that SETTINGS leads the connection.
 */
#include "transport/anytls/session/session.h"

#include <exception>

#include "log/log.h"
#include "platform/encoding/hex.h"
#include "platform/pool/owned.h"
#include "runtime/io.h"
#include "runtime/task.h"

#include <openssl/md5.h>

namespace zantor::transport::anytls::session {

namespace deadline = common::net::deadline;

const char* const kClientName = "zantor/1.10.0";

namespace {

// Control frames that cannot be written in this time end the session.
constexpr auto kControlWriteTimeout = std::chrono::seconds(5);
// A version 2 server acknowledges every stream from the second on within
// this time, or the session is taken as dead.
constexpr auto kSynAckTimeout = std::chrono::seconds(3);

// Numbers go out high byte first. Only the low 16 bits of len are kept, so callers stay within
// 65535; a length of 300 becomes 1 and 44.
void putFrameHeader(uint8_t* h, uint8_t cmd, uint32_t sid, size_t len) {
  h[0] = cmd;
  h[1] = uint8_t(sid >> 24);
  h[2] = uint8_t(sid >> 16);
  h[3] = uint8_t(sid >> 8);
  h[4] = uint8_t(sid);
  h[5] = uint8_t(len >> 8);
  h[6] = uint8_t(len);
}

}  // namespace

namespace {

// A frame the session writes, in a pooled array: each data frame would
// otherwise cost an allocation of its own.
platform::pool::Owned pooledFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> payload) {
  platform::pool::Owned f(kHeaderSize + payload.size());
  putFrameHeader(f.Span().data(), cmd, sid, payload.size());
  std::copy(payload.begin(), payload.end(), f.Span().begin() + kHeaderSize);
  return f;
}

}  // namespace

std::vector<uint8_t> EncodeFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> payload) {
  auto f = pooledFrame(cmd, sid, payload);
  return std::vector<uint8_t>(f.Span().begin(), f.Span().end());
}

Session::Session(platform::net::ConnPtr conn, PaddingCellPtr padding)
    : conn_(std::move(conn)), padding_(std::move(padding)) {}

Session::~Session() = default;

void Session::SetDieHook(std::function<void()> hook) {
  std::lock_guard lk(hookMu_);
  dieHook_ = std::move(hook);
}

void Session::Run() {
  StringMap settings{{"v", "2"}, {"client", kClientName}, {"padding-md5", padding_->Load()->Md5}};
  {
    std::lock_guard lk(connLock_);
    buffering_ = true;
  }
  std::string text = ToBytes(settings);
  writeControlFrame(cmdSettings, 0, runtime::AsBytes(text));
  // The task's own share keeps the session alive until recvLoop returns, so the session must
  // already belong to a shared_ptr when Run is called.
  auto self = shared_from_this();
  if (Error e = runtime::Go([self] { self->recvLoop(); })) {
    log::Warnln("[anytls] no receive task: {}", e.Text());
    Close();
  }
}

Result<StreamPtr> Session::OpenStream() {
  if (IsClosed()) return deadline::ErrClosedPipe;
  uint32_t sid = ++streamId_;
  auto s = std::make_shared<Stream>(sid, shared_from_this());
  if (sid >= 2 && peerVersion_.load() >= 2) {
    std::lock_guard lk(synDoneLock_);
    if (synDone_) synDone_();
    std::weak_ptr<Session> weak = weak_from_this();
    synDone_ = NewDeadlineWatcher(kSynAckTimeout, [weak] {
      // The timer thread must not block: closing runs as a task.
      if (auto sess = weak.lock()) {
        // If no task can be started, only the connection is closed; the receive task's read then
        // fails and that task does the full Close.
        if (runtime::Go([sess] { sess->Close(); })) sess->conn_->Close();
      }
    });
  }
  if (Error e = writeControlFrame(cmdSYN, sid, {})) return e;
  {
    // Cleared only once SYN is queued: cleared earlier, the first stream's SYN would push SETTINGS
    // out without waiting for data.
    std::lock_guard lk(connLock_);
    buffering_ = false;
  }
  std::unique_lock lk(streamLock_);
  // Close fires die_ before it empties streams_ under this lock. Either the closing shows here, or
  // the stream is in the map in time for Close to end it; without this check it could stay open on
  // a dead session.
  if (IsClosed()) return deadline::ErrClosedPipe;
  streams_[sid] = s;
  return s;
}

void Session::cancelWatchdog() {
  std::lock_guard lk(synDoneLock_);
  if (synDone_) {
    synDone_();
    synDone_ = nullptr;
  }
}

// Only the first caller gets past die_. connLock_ is not taken here, because a stuck writer may
// hold it and closing the connection is what frees that writer.
Error Session::Close() {
  if (!die_.Fire()) return deadline::ErrClosedPipe;
  cancelWatchdog();
  std::function<void()> hook;
  {
    std::lock_guard lk(hookMu_);
    hook = std::move(dieHook_);
    dieHook_ = nullptr;
  }
  if (hook) hook();
  std::map<uint32_t, StreamPtr> streams;
  {
    std::unique_lock lk(streamLock_);
    streams.swap(streams_);
  }
  // Closed outside the lock: a stream's close hook may reach the pool.
  for (auto& [id, s] : streams) s->closeLocally();
  return conn_->Close();
}

// Callers must not hold streamLock_ or connLock_: the write takes connLock_, and a failure runs
// Close, which takes streamLock_.
Error Session::writeControlFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> payload) {
  // Set before waiting for connLock_, so the deadline also bounds a data write that is stuck
  // holding the lock.
  conn_->SetWriteDeadline(runtime::DeadlineAfter(kControlWriteTimeout));
  Error e = writeConn(pooledFrame(cmd, sid, payload).Span());
  if (e) {
    Close();
    return e;
  }
  conn_->SetWriteDeadline(runtime::kNoDeadline);
  return {};
}

// A write of 131080 bytes leaves as payloads of 65535, 65535 and 10. connLock_ is released after
// each, so other streams' frames may go in between.
Error Session::writeDataFrame(uint32_t sid, std::span<const uint8_t> data) {
  // The length field holds 16 bits: a longer write leaves as several PSH
  // frames, each a write of its own.
  do {
    auto chunk = data.first(std::min(data.size(), kMaxFramePayload));
    if (Error e = writeConn(pooledFrame(cmdPSH, sid, chunk).Span())) return e;
    data = data.subspan(chunk.size());
  } while (!data.empty());
  return {};
}

Error Session::writeConn(std::span<const uint8_t> b) {
  // Held across the connection writes, so that a packet cut into several records by writePadded is
  // not interleaved with another frame.
  std::lock_guard lk(connLock_);
  if (buffering_) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    return {};
  }
  // What the settings phase held back leaves first, in the same write.
  std::vector<uint8_t> joined;
  if (!buffer_.empty()) {
    joined.swap(buffer_);
    joined.insert(joined.end(), b.begin(), b.end());
    b = joined;
  }
  if (sendPadding_) {
    // Packets count from 1 once buffering has ended. With Stop at 5, packets 1 to 4 are padded and
    // the fifth turns padding off for good, whatever scheme is loaded later.
    uint32_t pkt = ++pktCounter_;
    auto scheme = padding_->Load();
    if (pkt < scheme->Stop) return writePadded(b, *scheme, pkt);
    sendPadding_ = false;
  }
  return conn_->Write(b).err;
}

// Walks the sizes drawn for this packet. With 1000 bytes and sizes 400, mark, 500, mark, 300,
// mark, 200, the writes are 400, 500 and 300, the last made of the remaining 100 bytes, a 7-byte
// header and 193 zeros; the third mark then finds no data and ends the walk.
Error Session::writePadded(std::span<const uint8_t> data, const PaddingFactory& scheme, uint32_t pkt) {
  for (int64_t l : scheme.GenerateRecordPayloadSizes(pkt)) {
    size_t remaining = data.size();
    if (l == kCheckMark) {
      if (remaining == 0) break;
      continue;
    }
    size_t size = static_cast<size_t>(l);
    if (remaining > size) {
      if (Error e = conn_->Write(data.first(size)).err) return e;
      data = data.subspan(size);
    } else if (remaining > 0) {
      std::vector<uint8_t> out(data.begin(), data.end());
      // A WASTE frame needs its header and at least one byte: 12 bytes in a record of 20 leave a
      // gap of 1 and are filled up, 13 leave 0 and go out alone.
      int64_t gap = l - int64_t(remaining) - int64_t(kHeaderSize);
      if (gap > 0) {
        out.resize(remaining + kHeaderSize + size_t(gap), 0);
        putFrameHeader(out.data() + remaining, cmdWaste, 0, size_t(gap));
      }
      if (Error e = conn_->Write(out).err) return e;
      data = {};
    } else {
      std::vector<uint8_t> waste(kHeaderSize + size, 0);
      putFrameHeader(waste.data(), cmdWaste, 0, size);
      if (Error e = conn_->Write(waste).err) return e;
    }
  }
  if (!data.empty()) return conn_->Write(data).err;
  return {};
}

Error Session::streamClosed(uint32_t sid) {
  if (IsClosed()) return deadline::ErrClosedPipe;
  Error e = writeControlFrame(cmdFIN, sid, {});
  std::unique_lock lk(streamLock_);
  streams_.erase(sid);
  return e;
}

void Session::recvLoop() {
  try {
    while (!IsClosed()) {
      if (recvOnce()) break;
    }
  } catch (const std::exception& ex) {
    LogEscaped(ex.what());
  } catch (...) {
    LogEscaped("unknown failure");
  }
  Close();
}

// Reads and handles one frame; an error ends the session.
Error Session::recvOnce() {
  uint8_t h[kHeaderSize];
  if (auto r = runtime::ReadFull(*conn_, h); r.err) return r.err;
  uint8_t cmd = h[0];
  uint32_t sid = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
  size_t len = size_t(h[5]) << 8 | h[6];
  // Commands above the known ones carry no payload: the next header
  // follows at once.
  if (cmd > cmdServerSettings) return {};

  platform::pool::Slice buf;
  if (len > 0) {
    buf = platform::pool::Get(len);
    if (auto r = runtime::ReadFull(*conn_, buf.Span()); r.err) {
      platform::pool::Put(buf);
      return r.err;
    }
  }
  // Gives the buffer back on each exit below. payload and text point into it, so what must outlive
  // the frame is copied first.
  struct putBack {
    platform::pool::Slice& b;
    ~putBack() {
      if (b.ptr) platform::pool::Put(b);
    }
  } release{buf};
  std::span<const uint8_t> payload = buf.Span();
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());

  switch (cmd) {
    case cmdPSH: {
      if (payload.empty()) return {};
      StreamPtr s;
      {
        // The lock covers the lookup only: the pipe write below can wait for a slow reader, and
        // holding the lock would block opening and closing streams. The copied pointer keeps the
        // stream alive meanwhile.
        std::shared_lock lk(streamLock_);
        if (auto it = streams_.find(sid); it != streams_.end()) s = it->second;
      }
      // Waits until the reader took it all or the stream closed.
      if (s) s->pipeW_->Write(payload);
      return {};
    }
    case cmdSYN: {
      // This client serves no streams the server opens: refused at once,
      // here, so that a flood of them costs no task each.
      bool known;
      {
        std::shared_lock lk(streamLock_);
        known = streams_.count(sid) != 0;
      }
      if (!known) return writeControlFrame(cmdFIN, sid, {});
      return {};
    }
    case cmdFIN: {
      StreamPtr s;
      {
        std::unique_lock lk(streamLock_);
        if (auto it = streams_.find(sid); it != streams_.end()) {
          s = it->second;
          // Removed before closing, and closeLocally sends no FIN; a later Close by the stream's
          // user finds it dead and sends none either.
          streams_.erase(it);
        }
      }
      if (s) s->closeLocally();
      return {};
    }
    case cmdAlert:
      if (payload.empty()) return {};
      log::Errorln("[Alert from server] {}", text);
      return Error::New("alert");
    case cmdUpdatePaddingScheme: {
      if (payload.empty()) return {};
      uint8_t digest[MD5_DIGEST_LENGTH];
      MD5(payload.data(), payload.size(), digest);
      if (UpdatePaddingScheme(text, *padding_)) {
        log::Debugln("[Update padding succeed] {}\n", platform::encoding::HexEncode(digest));
      } else {
        log::Warnln("[Update padding failed] {}\n", platform::encoding::HexEncode(digest));
      }
      return {};
    }
    case cmdSYNACK: {
      // Any SYNACK stops the watchdog, whichever stream it names. Only one with text goes on to
      // fail its stream.
      cancelWatchdog();
      if (payload.empty()) return {};
      StreamPtr s;
      {
        std::shared_lock lk(streamLock_);
        if (auto it = streams_.find(sid); it != streams_.end()) s = it->second;
      }
      if (s) s->closeWithError(Error::New("remote: " + std::string(text)));
      return {};
    }
    case cmdHeartRequest:
      return writeControlFrame(cmdHeartResponse, sid, {});
    case cmdServerSettings: {
      if (payload.empty()) return {};
      auto m = StringMapFromBytes(text);
      int64_t v = 0;
      if (auto it = m.find("v"); it != m.end() && ParseDecimal(it->second, &v)) {
        peerVersion_.store(static_cast<uint8_t>(v));
      }
      return {};
    }
    default:  // WASTE, SETTINGS, HEART_RESPONSE: dropped
      return {};
  }
}

// Stream and session own each other while the stream is in streams_; removing it from the map
// breaks the cycle.
Stream::Stream(uint32_t id, SessionPtr sess) : id_(id), sess_(std::move(sess)) {
  std::tie(pipeR_, pipeW_) = deadline::Pipe();
}

void Stream::SetDieHook(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  dieHook_ = std::move(hook);
}

Error Stream::dieErr() const {
  std::lock_guard lk(mu_);
  return dieErr_;
}

IoResult Stream::Read(std::span<uint8_t> p) {
  auto r = pipeR_->Read(p);
  // Bytes already read are returned first. Only an empty, failed read takes the close reason, such
  // as the server's SYNACK text; a deadline on a live stream keeps its own error.
  if (r.n == 0 && r.err) {
    if (Error d = dieErr()) return {0, d};
  }
  return r;
}

IoResult Stream::Write(std::span<const uint8_t> p) {
  if (writeDeadline_.Wait()->Fired()) return {0, runtime::ErrDeadlineExceeded};
  if (Error d = dieErr()) return {0, d};
  if (p.empty()) return {0, {}};
  // Counted from before the wait for connLock_, so closeWithError also sees a write queued behind
  // another stream's.
  writing_.fetch_add(1);
  Error e = sess_->writeDataFrame(id_, p);
  writing_.fetch_sub(1);
  if (e) {
    if (Error d = dieErr()) return {0, d};
    return {0, e};
  }
  return {p.size(), {}};
}

bool Stream::die(const Error& err) {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    if (dead_) return false;
    dead_ = true;
    dieErr_ = err;
    hook = std::move(dieHook_);
    dieHook_ = nullptr;
  }
  // The hook first: a reader woken by the closed pipe may dial again at
  // once, and its session must be back among the idle ones by then.
  if (hook) hook();
  pipeR_->Close();
  return true;
}

Error Stream::closeWithError(const Error& err) {
  if (!die(err)) return dieErr();
  if (writing_.load() > 0) {
    // FIN would queue behind the stuck write; closing the session's
    // connection is what releases it.
    sess_->Close();
    return {};
  }
  return sess_->streamClosed(id_);
}

void Stream::closeLocally() {
  die(runtime::ErrClosed);
}

Error Stream::Close() {
  return closeWithError(deadline::ErrClosedPipe);
}

Error Stream::SetReadDeadline(runtime::TimePoint t) {
  return pipeR_->SetReadDeadline(t);
}

Error Stream::SetWriteDeadline(runtime::TimePoint t) {
  writeDeadline_.Set(t);
  return {};
}

Error Stream::SetDeadline(runtime::TimePoint t) {
  SetWriteDeadline(t);
  return SetReadDeadline(t);
}

Error Stream::HandshakeFailure(const Error& err) {
  // The first call uses up the report even without an error, so a failure that follows a success
  // sends nothing.
  if (reported_.exchange(true)) return {};
  if (err && sess_->PeerVersion() >= 2) {
    std::string text = err.Text();
    return sess_->writeControlFrame(cmdSYNACK, id_, runtime::AsBytes(text));
  }
  return {};
}

}  // namespace zantor::transport::anytls::session
