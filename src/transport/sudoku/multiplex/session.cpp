#include "transport/sudoku/multiplex/session.h"

#include <algorithm>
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

const Error& errControlFull() {
  static const Error e = Error::New("mux control queue full");
  return e;
}

const Error& errControlTimeout() {
  static const Error e = Error::New("mux control write timeout", runtime::Kinds(runtime::ErrorKind::Timeout));
  return e;
}

// A stream closed while its frame was on the connection: the frame cannot
// be finished, and nothing else could follow half a frame.
const Error& errCutByClose() {
  static const Error e = Error::New("mux write cut by close");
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
  {
    std::lock_guard lk(mu_);
    if (closed_) return {0, closeErr_ ? closeErr_ : ErrClosedPipe};
    if (localWriteClosed_) return {0, ErrClosedPipe};
  }
  if (session_->IsClosed()) return {0, session_->closedErr()};
  size_t done = 0;
  while (done < p.size()) {
    size_t n = std::min(kMaxDataFrame, p.size() - done);
    if (Error e = session_->sendFrame(kData, id_, p.subspan(done, n), this)) return {done, e};
    done += n;
  }
  return {done, {}};
}

// Close never waits on the connection: the FIN is left to the control task,
// and a write of this stream that is on the connection right now (its peer
// stopped reading, say) is cut by ending the session, the only way to set
// it free.
Error stream::Close() {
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
  // A write of ours waiting for its turn gives up now.
  session_->wakeTurns();
  if (session_->writing(this)) {
    session_->closeWithError(errCutByClose());
    return {};
  }
  if (!finSent) session_->owe({{kFin, id_, {}}});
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
  Error e = session_->sendFrame(kFin, id_, {}, this);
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
  {
    std::lock_guard lk(mu_);
    writeDeadline_ = t;
  }
  session_->writeDeadlineMoved(this, t);
  return {};
}

bool stream::isClosed() {
  std::lock_guard lk(mu_);
  return closed_;
}

runtime::TimePoint stream::writeDeadline() {
  std::lock_guard lk(mu_);
  return writeDeadline_;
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

Error Session::takeTurn(stream* owner, runtime::TimePoint controlDeadline, bool urgent) {
  auto deadline = [&] { return owner ? owner->writeDeadline() : controlDeadline; };
  // Why this write should not happen (any more), or nothing.
  auto refusal = [&]() -> Error {
    // The stream first: one closed here (which may have ended the session
    // to cut its frame) reports its own close.
    if (owner && owner->isClosed()) {
      std::lock_guard slk(owner->mu_);
      return owner->closeErr_ ? owner->closeErr_ : ErrClosedPipe;
    }
    if (IsClosed()) return closedErr();
    if (runtime::Now() >= deadline()) return runtime::ErrDeadlineExceeded;
    return {};
  };
  std::unique_lock lk(turnMu_);
  turnWaiter self;
  self.urgent = urgent;
  if (turnBusy_ || !turnQueue_.empty()) {
    if (urgent) {
      turnQueue_.push_front(&self);
    } else {
      turnQueue_.push_back(&self);
    }
    for (;;) {
      runtime::TimePoint dl = deadline();
      // Woken by a hand-over, by the session's end, the stream's close or a
      // moved deadline (wakeTurns), or by the deadline itself.
      runtime::detail::WaitUntil(turnCv_, lk, dl, [&] {
        return self.granted || IsClosed() || (owner && owner->isClosed()) || deadline() != dl;
      });
      if (self.granted) break;
      if (Error e = refusal()) {
        turnQueue_.erase(std::find(turnQueue_.begin(), turnQueue_.end(), &self));
        return e;
      }
    }
    // releaseTurn took us off the queue and left the turn busy for us.
  }
  turnBusy_ = true;
  if (Error e = refusal()) {
    passTurnLocked();
    return e;
  }
  turnOwner_ = owner;
  runtime::TimePoint dl = deadline();
  if (dl != connDeadline_) {
    connDeadline_ = dl;
    conn_->SetWriteDeadline(dl);
  }
  return {};
}

void Session::releaseTurn() {
  std::lock_guard lk(turnMu_);
  passTurnLocked();
}

void Session::passTurnLocked() {
  turnOwner_ = nullptr;
  if (turnQueue_.empty()) {
    turnBusy_ = false;
    return;
  }
  turnQueue_.front()->granted = true;
  turnQueue_.pop_front();
  turnCv_.notify_all();
}

bool Session::writing(const stream* st) {
  std::lock_guard lk(turnMu_);
  return turnOwner_ == st;
}

void Session::wakeTurns() {
  std::lock_guard lk(turnMu_);
  turnCv_.notify_all();
}

void Session::writeDeadlineMoved(const stream* st, runtime::TimePoint t) {
  std::lock_guard lk(turnMu_);
  if (turnOwner_ == st && t != connDeadline_) {
    connDeadline_ = t;
    conn_->SetWriteDeadline(t);
  }
  turnCv_.notify_all();
}

Error Session::sendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload, stream* owner,
                         runtime::TimePoint controlDeadline) {
  if (IsClosed()) return closedErr();
  if (payload.size() > kMaxPayload) return runtime::Errorf("mux payload too large: {}", payload.size());
  std::vector<uint8_t> frame(kHeaderSize + payload.size());
  frame[0] = type;
  connutil::PutBe32(&frame[1], id);
  connutil::PutBe32(&frame[5], uint32_t(payload.size()));
  if (!payload.empty()) std::memcpy(frame.data() + kHeaderSize, payload.data(), payload.size());
  // Nothing is written while the turn is awaited: giving up here leaves the
  // session as it was.
  if (Error e = takeTurn(owner, controlDeadline, owner == nullptr)) return e;
  Error err = conn_->Write(frame).err;
  releaseTurn();
  if (err) {
    // Some of the frame may be out: the session cannot go on.
    closeWithError(err);
    return err;
  }
  lastWrite_.store(nowNs());
  return {};
}

bool Session::owe(std::initializer_list<controlFrame> frames) {
  {
    std::lock_guard lk(controlMu_);
    if (controlQueue_.size() + frames.size() <= kMaxControlFrames) {
      controlQueue_.insert(controlQueue_.end(), frames.begin(), frames.end());
      controlCv_.notify_all();
      return true;
    }
  }
  closeWithError(errControlFull());
  return false;
}

runtime::Result<StreamPtr> Session::OpenStream(std::span<const uint8_t> openData,
                                               runtime::TimePoint deadline) {
  if (IsClosed()) return closedErr();
  StreamPtr st;
  {
    std::lock_guard lk(streamsMu_);
    // The close takes the table under this lock and signals the end only
    // after: a stream added in between would never be closed, and it and
    // the session would hold each other. The close's error, set with the
    // taking, tells.
    if (closeErr_) return closeErr_;
    // After the ids wrap, an id still in use is skipped: reusing it would
    // overwrite its entry and lose its data.
    uint32_t id;
    do {
      id = nextID_ == 0xFFFFFFFFu ? 1 : nextID_ + 1;
      nextID_ = id;
    } while (streams_.count(id));
    st = std::make_shared<stream>(shared_from_this(), id);
    st->writeDeadline_ = deadline;
    streams_[id] = st;
  }
  Error e = sendFrame(kOpen, st->id_, openData, st.get());
  // The caller's deadline bounded the open only; the stream starts with none.
  {
    std::lock_guard lk(st->mu_);
    if (st->writeDeadline_ == deadline) st->writeDeadline_ = runtime::kNoDeadline;
  }
  if (e) {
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
      std::lock_guard lk(controlMu_);
      controlCv_.notify_all();
    }
    wakeTurns();
    // Sets free a frame stuck on the connection too: nobody waits for it.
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

// A reset and its FIN, owed to the peer: the reader never waits on a write
// and starts no task for it.
void Session::sendReset(uint32_t id, std::string reason) {
  if (reason.empty()) reason = "reset";
  owe({{kReset, id, std::move(reason)}, {kFin, id, {}}});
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
          // Refused here: a peer that opens streams by the thousand costs
          // a queued frame each, which the control task writes.
          sendReset(id, "unexpected open");
          break;
        }
        auto st = std::make_shared<stream>(shared_from_this(), id);
        {
          // As in OpenStream: none is added once the close took the table.
          std::lock_guard lk(streamsMu_);
          if (closeErr_) return;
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
          sendReset(id, e.Text());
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
          // One pong owed at a time, however many pings come.
          std::lock_guard lk(controlMu_);
          pongPending_ = true;
          controlCv_.notify_all();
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
    controlFrame f{kPong, 0, {}};
    {
      std::unique_lock lk(controlMu_);
      controlCv_.wait(lk, [&] { return pongPending_ || !controlQueue_.empty() || closed_->Fired(); });
      if (closed_->Fired()) return;
      if (pongPending_) {
        pongPending_ = false;
      } else {
        f = std::move(controlQueue_.front());
        controlQueue_.pop_front();
      }
    }
    Error e = sendFrame(f.type, f.id, runtime::AsBytes(f.payload), nullptr,
                        runtime::DeadlineAfter(kControlWriteTimeout));
    if (e) {
      // A frame that could not even get its turn in time: the peer stopped
      // reading what is written to it.
      if (e == runtime::ErrDeadlineExceeded) closeWithError(errControlTimeout());
      return;
    }
  }
}

Error Session::startKeepaliveMode(runtime::Duration interval, bool ping) {
  if (interval <= runtime::Duration::zero()) return {};
  Error started;
  std::call_once(keepaliveOnce_, [&] {
    // The ticks count from the call, not from whenever the task starts.
    runtime::TimePoint first = runtime::Now() + interval;
    started = runtime::Go([self = shared_from_this(), interval, ping, first] {
      int64_t iv = std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
      auto send = [&](uint8_t type) {
        Error e = self->sendFrame(type, 0, {}, nullptr, runtime::DeadlineAfter(kControlWriteTimeout));
        if (e == runtime::ErrDeadlineExceeded) self->closeWithError(errControlTimeout());
        return e;
      };
      for (runtime::TimePoint next = first;; next += interval) {
        if (self->closed_->Wait(next)) return;
        int64_t now = nowNs();
        if (ping) {
          if (now - self->lastPong_.load() > 3 * iv) {
            self->closeWithError(Error::New("mux keepalive timeout"));
            return;
          }
          if (send(kPing)) return;
        } else if (now - self->lastWrite_.load() >= iv) {
          if (send(kData)) return;
        }
      }
    });
    // A session that was to be kept alive and cannot be is not handed out.
    if (started) closeWithError(started);
  });
  return started;
}

size_t Session::streamCountForTest() {
  std::lock_guard lk(streamsMu_);
  return streams_.size();
}

size_t Session::ownFramesWaitingForTest() {
  std::lock_guard lk(turnMu_);
  return size_t(std::count_if(turnQueue_.begin(), turnQueue_.end(), [](const turnWaiter* w) { return w->urgent; }));
}

void Session::setNextIDForTest(uint32_t id) {
  std::lock_guard lk(streamsMu_);
  nextID_ = id;
}

}  // namespace zantor::transport::sudoku::multiplex
