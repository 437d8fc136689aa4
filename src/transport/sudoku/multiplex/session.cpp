#include "transport/sudoku/multiplex/session.h"

#include <cstring>

#include "common/net/deadline/pipe.h"
#include "runtime/errorf.h"
#include "runtime/task.h"
#include "transport/sudoku/connutil/connutil.h"

namespace zantor::transport::sudoku::multiplex {

using runtime::Error;
using runtime::IoResult;
using common::net::deadline::ErrClosedPipe;

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::Now().time_since_epoch()).count();
}

const Error& errQueueFull() {
  static const Error e = Error::New("mux receive queue full");
  return e;
}

std::string_view trimmed(const std::vector<uint8_t>& p) {
  return connutil::TrimSpace(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
}

}  // namespace

// ---- stream ----

stream::stream(SessionPtr s, uint32_t id) : session_(std::move(s)), id_(id) {}

IoResult stream::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  std::unique_lock lk(mu_);
  for (;;) {
    if (readOff_ >= readBuf_.size() && !queue_.empty()) {
      readBuf_ = std::move(queue_.front());
      readOff_ = 0;
      queue_.pop_front();
    }
    if (readOff_ < readBuf_.size()) break;
    if (closed_) return {0, closeErr_ ? closeErr_ : ErrClosedPipe};
    if (localReadClosed_) return {0, ErrClosedPipe};
    if (remoteWriteClosed_) return {0, runtime::ErrEOF};
    runtime::TimePoint dl = readDeadline_;
    if (runtime::Now() >= dl) return {0, runtime::ErrDeadlineExceeded};
    runtime::detail::WaitUntil(cond_, lk, dl, [&] {
      return readOff_ < readBuf_.size() || !queue_.empty() || closed_ || localReadClosed_ || remoteWriteClosed_ ||
             readDeadline_ != dl;
    });
  }
  size_t n = std::min(p.size(), readBuf_.size() - readOff_);
  std::memcpy(p.data(), readBuf_.data() + readOff_, n);
  readOff_ += n;
  if (readOff_ >= readBuf_.size()) {
    readBuf_.clear();
    readOff_ = 0;
  }
  queuedBytes_ = queuedBytes_ >= n ? queuedBytes_ - n : 0;
  cond_.notify_all();
  return {n, {}};
}

IoResult stream::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  std::lock_guard wl(writeMu_);
  if (session_->IsClosed()) return {0, session_->closedErr()};
  {
    std::lock_guard lk(mu_);
    if (closed_) return {0, closeErr_ ? closeErr_ : ErrClosedPipe};
    if (localWriteClosed_) return {0, ErrClosedPipe};
  }
  size_t done = 0;
  while (done < p.size()) {
    runtime::TimePoint dl;
    {
      std::lock_guard lk(mu_);
      dl = writeDeadline_;
    }
    if (runtime::Now() >= dl) return {done, runtime::ErrDeadlineExceeded};
    size_t n = std::min(kMaxDataFrame, p.size() - done);
    if (Error e = session_->sendFrame(kData, id_, p.subspan(done, n))) return {done, e};
    done += n;
  }
  return {done, {}};
}

Error stream::Close() {
  std::lock_guard wl(writeMu_);
  bool finSent;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    finSent = localWriteClosed_;
    closed_ = localReadClosed_ = localWriteClosed_ = true;
    if (!closeErr_) closeErr_ = ErrClosedPipe;
    readBuf_.clear();
    readOff_ = 0;
    queue_.clear();
    queuedBytes_ = 0;
    cond_.notify_all();
  }
  if (!finSent) (void)session_->sendFrame(kFin, id_, {});
  session_->removeStream(id_);
  return {};
}

Error stream::CloseWrite() {
  std::lock_guard wl(writeMu_);
  bool readDone;
  {
    std::lock_guard lk(mu_);
    if (closed_ || localWriteClosed_) return {};
    localWriteClosed_ = true;
    readDone = remoteWriteClosed_ || localReadClosed_;
  }
  Error e = session_->sendFrame(kFin, id_, {});
  if (readDone) session_->removeStream(id_);
  return e;
}

Error stream::CloseRead() {
  bool finSent;
  {
    std::lock_guard lk(mu_);
    if (closed_ || localReadClosed_) return {};
    localReadClosed_ = true;
    readBuf_.clear();
    readOff_ = 0;
    queue_.clear();
    queuedBytes_ = 0;
    cond_.notify_all();
    finSent = localWriteClosed_;
  }
  if (finSent) session_->removeStream(id_);
  return {};
}

Error stream::SetReadDeadline(runtime::TimePoint t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
  cond_.notify_all();
  return {};
}

Error stream::SetWriteDeadline(runtime::TimePoint t) {
  std::lock_guard lk(mu_);
  writeDeadline_ = t;
  return {};
}

Error stream::enqueue(std::vector<uint8_t> payload) {
  std::lock_guard lk(mu_);
  if (closed_ || localReadClosed_ || remoteWriteClosed_) return {};
  if (queuedBytes_ + payload.size() > session_->maxQueued_) return errQueueFull();
  queuedBytes_ += payload.size();
  if (readOff_ >= readBuf_.size() && queue_.empty()) {
    readBuf_ = std::move(payload);
    readOff_ = 0;
  } else {
    queue_.push_back(std::move(payload));
  }
  cond_.notify_all();
  return {};
}

void stream::closeNoSend(Error err) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  if (!closeErr_) closeErr_ = err ? err : runtime::ErrEOF;
  cond_.notify_all();
}

bool stream::closeRemoteWrite() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  remoteWriteClosed_ = true;
  return localWriteClosed_;
}

void stream::wake() {
  std::lock_guard lk(mu_);
  cond_.notify_all();
}

// ---- session ----

Session::Session(platform::net::ConnPtr conn, OpenHandler onOpen)
    : conn_(std::move(conn)), lastWrite_(nowNs()), lastPong_(nowNs()), onOpen_(std::move(onOpen)) {}

runtime::Result<SessionPtr> Session::NewClientSession(platform::net::ConnPtr conn) {
  if (!conn) return Error::New("nil conn");
  return newSession(std::move(conn), nullptr);
}

runtime::Result<SessionPtr> Session::newSession(platform::net::ConnPtr conn, OpenHandler onOpen, size_t maxQueued) {
  auto s = std::make_shared<Session>(std::move(conn), std::move(onOpen));
  s->maxQueued_ = maxQueued;
  if (Error e = runtime::Go([s] { s->readLoop(); })) {
    s->closeWithError(e);
    return e;
  }
  if (Error e = runtime::Go([s] { s->controlLoop(); })) {
    s->closeWithError(e);
    return e;
  }
  return s;
}

Error Session::closedErr() {
  std::lock_guard lk(streamsMu_);
  return closeErr_ ? closeErr_ : ErrClosedPipe;
}

Error Session::sendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
  if (IsClosed()) return closedErr();
  if (payload.size() > kMaxPayload) return runtime::Errorf("mux payload too large: {}", payload.size());
  std::vector<uint8_t> frame(kHeaderSize + payload.size());
  frame[0] = type;
  connutil::PutBe32(&frame[1], id);
  connutil::PutBe32(&frame[5], uint32_t(payload.size()));
  if (!payload.empty()) std::memcpy(frame.data() + kHeaderSize, payload.data(), payload.size());
  Error err;
  {
    std::lock_guard lk(writeMu_);
    err = conn_->Write(frame).err;
  }
  if (err) {
    closeWithError(err);
    return err;
  }
  lastWrite_.store(nowNs());
  return {};
}

runtime::Result<StreamPtr> Session::OpenStream(std::span<const uint8_t> openData) {
  if (IsClosed()) return closedErr();
  StreamPtr st;
  {
    std::lock_guard lk(streamsMu_);
    // After the ids wrap, an id still in use is skipped: reusing it would
    // overwrite its entry and lose its data.
    uint32_t id;
    do {
      id = nextID_ == 0xFFFFFFFFu ? 1 : nextID_ + 1;
      nextID_ = id;
    } while (streams_.count(id));
    st = std::make_shared<stream>(shared_from_this(), id);
    streams_[id] = st;
  }
  if (Error e = sendFrame(kOpen, st->id_, openData)) {
    st->closeNoSend(e);
    removeStream(st->id_);
    return runtime::Wrapf(e, "mux open failed");
  }
  return st;
}

Error Session::Close() {
  closeWithError(ErrClosedPipe);
  return {};
}

void Session::closeWithError(Error err) {
  if (!err) err = ErrClosedPipe;
  std::call_once(closeOnce_, [&] {
    std::map<uint32_t, StreamPtr> all;
    {
      std::lock_guard lk(streamsMu_);
      if (!closeErr_) closeErr_ = err;
      all.swap(streams_);
    }
    // Fired first, so a reader woken by its stream's end sees the session
    // ended too.
    closed_->Fire();
    for (auto& [id, st] : all) st->closeNoSend(err);
    {
      std::lock_guard lk(pongMu_);
      pongCv_.notify_all();
    }
    conn_->Close();
  });
}

void Session::removeStream(uint32_t id) {
  std::lock_guard lk(streamsMu_);
  streams_.erase(id);
}

StreamPtr Session::find(uint32_t id) {
  std::lock_guard lk(streamsMu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::sendReset(uint32_t id, std::string reason) {
  if (reason.empty()) reason = "reset";
  (void)sendFrame(kReset, id, runtime::AsBytes(reason));
  (void)sendFrame(kFin, id, {});
}

void Session::readLoop() {
  uint8_t hdr[kHeaderSize];
  for (;;) {
    if (auto r = runtime::ReadFull(*conn_, hdr); r.err) return closeWithError(r.err);
    uint8_t type = hdr[0];
    uint32_t id = connutil::Be32(hdr + 1);
    uint32_t len = connutil::Be32(hdr + 5);
    if (len > kMaxPayload) return closeWithError(runtime::Errorf("invalid mux frame length: {}", len));
    std::vector<uint8_t> payload(len);
    if (len) {
      if (auto r = runtime::ReadFull(*conn_, payload); r.err) return closeWithError(r.err);
    }
    switch (type) {
      case kOpen: {
        if (!onOpen_) {
          (void)runtime::Go([self = shared_from_this(), id] { self->sendReset(id, "unexpected open"); });
          break;
        }
        auto st = std::make_shared<stream>(shared_from_this(), id);
        {
          std::lock_guard lk(streamsMu_);
          streams_[id] = st;
        }
        onOpen_(st, std::move(payload));
        break;
      }
      case kData: {
        StreamPtr st = find(id);
        if (!st || payload.empty()) break;
        if (Error e = st->enqueue(std::move(payload))) {
          st->closeNoSend(e);
          removeStream(id);
          // From a task of its own: the reader never waits on a write.
          (void)runtime::Go([self = shared_from_this(), id, text = e.Text()] { self->sendReset(id, text); });
        }
        break;
      }
      case kFin:
        if (StreamPtr st = find(id)) {
          // Removed before its reader wakes, so a stream done both ways is
          // gone by the time its end of stream is seen.
          if (st->closeRemoteWrite()) removeStream(id);
          st->wake();
        }
        break;
      case kReset:
        if (StreamPtr st = find(id)) {
          std::string_view why = trimmed(payload);
          st->closeNoSend(Error::New(why.empty() ? "reset" : std::string(why)));
          removeStream(id);
        }
        break;
      case kPing:
        if (id != 0 || len != 0) return closeWithError(Error::New("invalid mux ping frame"));
        {
          std::lock_guard lk(pongMu_);
          pongPending_ = true;
          pongCv_.notify_all();
        }
        break;
      case kPong:
        if (id != 0 || len != 0) return closeWithError(Error::New("invalid mux pong frame"));
        lastPong_.store(nowNs());
        break;
      default:
        return closeWithError(runtime::Errorf("unknown mux frame type: {}", type));
    }
  }
}

void Session::controlLoop() {
  for (;;) {
    {
      std::unique_lock lk(pongMu_);
      pongCv_.wait(lk, [&] { return pongPending_ || closed_->Fired(); });
      if (closed_->Fired()) return;
      pongPending_ = false;
    }
    if (sendFrame(kPong, 0, {})) return;
  }
}

void Session::startKeepaliveMode(runtime::Duration interval, bool ping) {
  if (interval <= runtime::Duration::zero()) return;
  std::call_once(keepaliveOnce_, [&] {
    // The ticks count from the call, not from whenever the task starts.
    runtime::TimePoint first = runtime::Now() + interval;
    (void)runtime::Go([self = shared_from_this(), interval, ping, first] {
      int64_t iv = std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
      for (runtime::TimePoint next = first;; next += interval) {
        if (self->closed_->Wait(next)) return;
        int64_t now = nowNs();
        if (ping) {
          if (now - self->lastPong_.load() > 3 * iv) {
            self->closeWithError(Error::New("mux keepalive timeout"));
            return;
          }
          if (self->sendFrame(kPing, 0, {})) return;
        } else if (now - self->lastWrite_.load() >= iv) {
          if (self->sendFrame(kData, 0, {})) return;
        }
      }
    });
  });
}

size_t Session::streamCountForTest() {
  std::lock_guard lk(streamsMu_);
  return streams_.size();
}

void Session::setNextIDForTest(uint32_t id) {
  std::lock_guard lk(streamsMu_);
  nextID_ = id;
}

}  // namespace zantor::transport::sudoku::multiplex
