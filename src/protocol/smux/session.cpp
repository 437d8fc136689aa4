#include "protocol/smux/session.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "common/net/deadline/pipe.h"
#include "runtime/io.h"
#include "runtime/task.h"

namespace zantor::protocol::smux {

using common::net::deadline::ErrClosedPipe;
using runtime::ErrEOF;
using runtime::kNoDeadline;
using runtime::Now;

namespace {

constexpr auto openCloseTimeout = std::chrono::seconds(30);

TimePoint loadDeadline(const std::atomic<TimePoint::rep>& a) {
  auto v = a.load();
  return v == 0 ? kNoDeadline : TimePoint(runtime::Duration(v));
}
void storeDeadline(std::atomic<TimePoint::rep>& a, TimePoint t) {
  a.store(t == kNoDeadline || t.time_since_epoch().count() == 0 ? 0 : t.time_since_epoch().count());
}
bool passed(TimePoint dl) {
  return dl != kNoDeadline && Now() >= dl;
}
template <class Lock, class Pred>
void waitUntil(std::condition_variable& cv, Lock& lk, TimePoint dl, Pred pred) {
  if (dl == kNoDeadline) {
    cv.wait(lk, pred);
  } else {
    cv.wait_until(lk, dl, pred);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// stream

stream::stream(uint32_t id, std::shared_ptr<Session> sess, int frameSize)
    : id_(id), sess_(std::move(sess)), frameSize_(frameSize), v2_(sess_->config_.Version == 2) {}

void stream::pushBytes(platform::buf::Buffer payload) {
  std::lock_guard lk(mu_);
  buffers_.push_back(std::move(payload));
  cv_.notify_all();
}

void stream::fin() {
  std::lock_guard lk(mu_);
  finEvent_ = true;
  cv_.notify_all();
}

void stream::update(uint32_t consumed, uint32_t window) {
  peerConsumed_.store(consumed);
  peerWindow_.store(window);
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

void stream::sessionClose() {
  std::lock_guard lk(mu_);
  die_ = true;
  cv_.notify_all();
}

bool stream::closed() {
  std::lock_guard lk(mu_);
  return die_;
}

void stream::wake() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

size_t stream::recycleTokens() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& b : buffers_) n += b.Len();
  buffers_.clear();
  return n;
}

uint32_t stream::accountRead(size_t n) {
  if (!v2_) return 0;
  uint32_t old = numRead_;
  numRead_ += static_cast<uint32_t>(n);
  incr_ += static_cast<uint32_t>(n);
  if (incr_ >= static_cast<uint32_t>(sess_->config_.MaxStreamBuffer / 2) || old == 0) {
    incr_ = 0;
    return numRead_;
  }
  return 0;
}

IoResult stream::tryRead(std::span<uint8_t> p, uint32_t& notify) {
  std::lock_guard lk(mu_);
  if (!buffers_.empty()) {
    auto& front = buffers_.front();
    size_t n = std::min(p.size(), front.Len());
    std::copy_n(front.Bytes().data(), n, p.data());
    front.Advance(n);
    if (front.IsEmpty()) buffers_.pop_front();
    notify = accountRead(n);
    return {n, {}};
  }
  // Closed (here or with the session): the closed pipe, as a blocked read
  // gets from waitRead.
  if (die_) return {0, ErrClosedPipe};
  return {0, ErrWouldBlock};
}

Error stream::waitRead() {
  std::unique_lock lk(mu_);
  for (;;) {
    // Queued data goes first, so a session failure never hides bytes that
    // arrived before it.
    if (!buffers_.empty()) return {};
    if (die_) return ErrClosedPipe;
    TimePoint dl = loadDeadline(readDeadline_);
    if (passed(dl)) return ErrTimeout;
    if (sess_->protoErrSet_.load()) return sess_->protoError();
    if (sess_->readErrSet_.load()) return sess_->readError();
    if (finEvent_) return ErrEOF;
    // A deadline change or new data notifies cv_; the loop re-reads both.
    if (dl == kNoDeadline) {
      cv_.wait(lk);
    } else {
      cv_.wait_until(lk, dl);
    }
  }
}

IoResult stream::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  {
    std::lock_guard lk(mu_);
    if (pendingErr_) return {0, std::exchange(pendingErr_, {})};
  }
  for (;;) {
    uint32_t notify = 0;
    IoResult r = tryRead(p, notify);
    if (r.err == ErrWouldBlock) {
      if (Error e = waitRead()) return {0, e};
      continue;
    }
    if (r.n > 0) {
      sess_->returnTokens(r.n);
      if (notify != 0) {
        // The bytes go out now; a failed window update is reported by the
        // next read, as the I/O contract never pairs data with an error.
        if (Error e = sendWindowUpdate(notify)) {
          std::lock_guard lk(mu_);
          pendingErr_ = e;
        }
      }
    }
    return r;
  }
}

Error stream::sendWindowUpdate(uint32_t consumed) {
  auto upd = EncodeUpd(consumed, static_cast<uint32_t>(sess_->config_.MaxStreamBuffer));
  Frame f{static_cast<uint8_t>(sess_->config_.Version), cmdUPD, id_, upd};
  return sess_->writeFrameInternal(f, loadDeadline(readDeadline_), classCTRL).err;
}

IoResult stream::WriteTo(runtime::Writer& w) {
  size_t total = 0;
  for (;;) {
    platform::buf::Buffer buf;
    bool got = false;
    uint32_t notify = 0;
    {
      std::lock_guard lk(mu_);
      if (!buffers_.empty()) {
        buf = std::move(buffers_.front());
        buffers_.pop_front();
        got = true;
        notify = accountRead(buf.Len());
      }
    }
    if (got) {
      std::span<const uint8_t> part = buf.Bytes();
      IoResult r = w.Write(part);
      sess_->returnTokens(part.size());
      total += r.n;
      if (r.err) return {total, r.err};
      if (notify != 0) {
        if (Error e = sendWindowUpdate(notify)) return {total, e};
      }
      continue;
    }
    if (Error e = waitRead()) return {total, e};
  }
}

IoResult stream::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  return v2_ ? writeV2(p) : writeV1(p);
}

IoResult stream::writePieces(std::span<const uint8_t> p, TimePoint deadline) {
  // Up to maxAhead frames of one write are queued before the first result is
  // awaited, so the writer and the send task do not take turns frame by
  // frame. When a wait fails, the frames not yet taken by the send task are
  // withdrawn, so the count returned is what may have reached the carrier.
  constexpr size_t maxAhead = 16;
  size_t total = 0;
  uint8_t ver = static_cast<uint8_t>(sess_->config_.Version);
  std::deque<std::pair<std::shared_ptr<writeResult>, size_t>> pending;
  Error err;
  auto await = [&](const std::shared_ptr<writeResult>& res) {
    {
      std::lock_guard lk(mu_);
      awaited_ = res;
    }
    IoResult r = sess_->awaitResult(res, deadline, &closing_);
    std::lock_guard lk(mu_);
    awaited_.reset();
    return r;
  };
  auto awaitFront = [&] {
    auto [res, k] = std::move(pending.front());
    pending.pop_front();
    IoResult r = await(res);
    total += r.n;
    if (r.err) {
      err = r.err;
      sess_->withdraw(res);
    }
  };
  while (!p.empty() && !err) {
    size_t k = std::min(p.size(), static_cast<size_t>(frameSize_));
    Frame f{ver, cmdPSH, id_, p.first(k)};
    auto [res, e] = sess_->enqueue(f, deadline, classDATA, &closing_);
    if (e) {
      err = e;
      break;
    }
    numWritten_.fetch_add(static_cast<uint32_t>(k));
    pending.emplace_back(std::move(res), k);
    p = p.subspan(k);
    if (pending.size() >= maxAhead) {
      // A stream's frames leave in order: once the middle one is done, the
      // first half is too, so the writer wakes once per half, not per frame.
      await(pending[maxAhead / 2 - 1].first);
      for (size_t i = 0; i < maxAhead / 2 && !err; ++i) awaitFront();
    }
  }
  while (!pending.empty() && !err) awaitFront();
  for (auto& [res, k] : pending) sess_->withdraw(res);
  return {total, err};
}

IoResult stream::writeV1(std::span<const uint8_t> p) {
  {
    std::lock_guard lk(mu_);
    if (finEvent_) return {0, ErrEOF};
    if (die_) return {0, ErrClosedPipe};
  }
  return writePieces(p, loadDeadline(writeDeadline_));
}

IoResult stream::writeV2(std::span<const uint8_t> p) {
  {
    std::lock_guard lk(mu_);
    if (finEvent_) return {0, ErrEOF};
    if (die_) return {0, ErrClosedPipe};
  }
  size_t total = 0;
  auto window = [&](int32_t& win) -> bool {
    int32_t inflight = static_cast<int32_t>(numWritten_.load() - peerConsumed_.load());
    if (inflight < 0) return false;
    win = static_cast<int32_t>(peerWindow_.load() - static_cast<uint32_t>(inflight));
    return true;
  };
  for (;;) {
    TimePoint dl = loadDeadline(writeDeadline_);
    int32_t win = 0;
    if (!window(win)) return {0, ErrConsumed};
    if (win > 0) {
      size_t k = std::min(p.size(), static_cast<size_t>(win));
      IoResult r = writePieces(p.first(k), dl);
      total += r.n;
      if (r.err) return {total, r.err};
      p = p.subspan(k);
    }
    if (p.empty()) return {total, {}};

    std::unique_lock lk(mu_);
    for (;;) {
      if (finEvent_) return {0, ErrEOF};
      if (die_) return {total, ErrClosedPipe};
      if (sess_->writeErrSet_.load()) return {total, sess_->writeError()};
      dl = loadDeadline(writeDeadline_);
      if (passed(dl)) return {total, ErrTimeout};
      if (!window(win)) return {0, ErrConsumed};
      if (win > 0) break;
      if (dl == kNoDeadline) {
        cv_.wait(lk);
      } else {
        cv_.wait_until(lk, dl);
      }
    }
  }
}

Error stream::Close() {
  std::shared_ptr<writeResult> awaited;
  {
    std::lock_guard lk(mu_);
    if (die_) return ErrClosedPipe;
    die_ = true;
    closing_.store(true);
    awaited = awaited_;
    cv_.notify_all();
  }
  // A writer waiting for the session to take or send its frames ends now.
  sess_->wakeWaiters(awaited);
  // FIN travels in the data class, so it leaves after the data this stream
  // queued before it. It is queued, not waited for: when the peer has
  // stopped reading the carrier, the send task is stuck in a write and the
  // FIN could only wait for it, while Close is how a caller gives up on
  // such a peer.
  Error err = sess_->sendAsync(Frame{static_cast<uint8_t>(sess_->config_.Version), cmdFIN, id_, {}}, classDATA);
  sess_->streamClosed(id_);
  return err;
}

void stream::SetReadDeadline(TimePoint t) {
  storeDeadline(readDeadline_, t);
  wake();
}

void stream::SetWriteDeadline(TimePoint t) {
  storeDeadline(writeDeadline_, t);
  wake();
}

Stream::~Stream() {
  // Closing only queues the FIN, so it runs here.
  if (closeOnRelease_ && !s_->closed()) s_->Close();
}

Addr Stream::LocalAddr() const {
  return s_->session()->LocalAddr();
}
Addr Stream::RemoteAddr() const {
  return s_->session()->RemoteAddr();
}

// ---------------------------------------------------------------------------
// Session

Session::Session(ConnPtr conn, const Config& config, bool client)
    : conn_(std::move(conn)),
      config_(config),
      client_(client),
      nextStreamID_(client ? 1 : 0),
      bucket_(config.MaxReceiveBuffer) {}

Session::~Session() = default;

runtime::Result<std::shared_ptr<Session>> Session::Client(ConnPtr conn, std::optional<Config> config) {
  Config c = config.value_or(Config{});
  if (Error e = VerifyConfig(c)) return e;
  auto s = std::make_shared<Session>(std::move(conn), c, true);
  if (Error e = s->start()) return e;
  return s;
}

runtime::Result<std::shared_ptr<Session>> Session::Server(ConnPtr conn, std::optional<Config> config) {
  Config c = config.value_or(Config{});
  if (Error e = VerifyConfig(c)) return e;
  auto s = std::make_shared<Session>(std::move(conn), c, false);
  if (Error e = s->start()) return e;
  return s;
}

Error Session::start() {
  auto self = shared_from_this();
  std::vector<std::function<void()>> loops{[self] { self->recvLoop(); }, [self] { self->sendLoop(); }};
  if (!config_.KeepAliveDisabled) loops.push_back([self] { self->keepalive(); });
  tasks_.store(int(loops.size()));
  for (size_t i = 0; i < loops.size(); ++i) {
    if (Error e = runtime::Go([self, loop = std::move(loops[i])] {
          loop();
          self->taskEnded();
        })) {
      // A session missing a loop cannot work: close it, which ends the
      // loops already running, and count the ones never started as done.
      Close();
      for (size_t j = i; j < loops.size(); ++j) taskEnded();
      return e;
    }
  }
  return {};
}

bool Session::IsClosed() const {
  return dieSet_.load() || readErrSet_.load() || writeErrSet_.load() || protoErrSet_.load();
}

int Session::NumStreams() {
  if (IsClosed()) return 0;
  std::lock_guard lk(streamLock_);
  return static_cast<int>(streams_.size());
}

Error Session::SetDeadline(TimePoint t) {
  storeDeadline(acceptDeadline_, t);
  return {};
}

Error Session::readError() const {
  std::lock_guard lk(errMu_);
  return socketReadError_;
}
Error Session::writeError() const {
  std::lock_guard lk(errMu_);
  return socketWriteError_;
}
Error Session::protoError() const {
  std::lock_guard lk(errMu_);
  return protoError_;
}

void Session::wakeStreams() {
  {
    std::lock_guard lk(streamLock_);
    for (auto& [id, s] : streams_) s->wake();
  }
  {
    std::lock_guard lk(acceptMu_);
    acceptCv_.notify_all();
  }
}

void Session::notifyReadError(const Error& err) {
  {
    std::lock_guard lk(errMu_);
    if (readErrSet_.load()) return;
    socketReadError_ = err;
    readErrSet_.store(true);
  }
  wakeStreams();
}

void Session::notifyProtoError(const Error& err) {
  {
    std::lock_guard lk(errMu_);
    if (protoErrSet_.load()) return;
    protoError_ = err;
    protoErrSet_.store(true);
  }
  wakeStreams();
}

void Session::notifyWriteError(const Error& err) {
  {
    std::lock_guard lk(errMu_);
    if (writeErrSet_.load()) return;
    socketWriteError_ = err;
    writeErrSet_.store(true);
  }
  std::vector<writeRequest> dropped;
  {
    std::lock_guard lk(shaperMu_);
    dropped = sq_.Drain();
    intakeCv_.notify_all();
    shaperCv_.notify_all();
  }
  for (auto& r : dropped) r.result->Complete(0, err);
  wakeStreams();
}

Error Session::Close() {
  if (!die_->Fire()) return ErrClosedPipe;
  dieSet_.store(true);
  std::unordered_map<uint32_t, std::shared_ptr<stream>> streams;
  {
    std::lock_guard lk(streamLock_);
    for (auto& [id, s] : streams_) s->sessionClose();
    // The map is no longer consulted (NumStreams is 0 from now on); letting
    // it go breaks the stream <-> session reference cycle.
    streams.swap(streams_);
  }
  // The batch the send task is writing is left to it: closing the carrier
  // below ends that write, and only its result says how much of the batch
  // reached the peer (marking it unwritten here would undercount a write
  // that did get through).
  std::vector<writeRequest> dropped;
  {
    std::lock_guard lk(shaperMu_);
    dropped = sq_.Drain();
    intakeCv_.notify_all();
    shaperCv_.notify_all();
  }
  for (auto& r : dropped) r.result->Complete(0, ErrClosedPipe);
  std::deque<std::shared_ptr<stream>> pending;
  {
    std::lock_guard lk(acceptMu_);
    pending.swap(chAccepts_);
    acceptCv_.notify_all();
  }
  {
    std::lock_guard lk(bucketMu_);
    bucketCv_.notify_all();
  }
  return conn_->Close();
}

void Session::returnTokens(size_t n) {
  int64_t now = bucket_.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  if (now > 0) {
    std::lock_guard lk(bucketMu_);
    bucketCv_.notify_all();
  }
}

void Session::streamClosed(uint32_t sid) {
  size_t n = 0;
  {
    std::lock_guard lk(streamLock_);
    auto it = streams_.find(sid);
    if (it != streams_.end()) {
      n = it->second->recycleTokens();
      streams_.erase(it);
    }
  }
  if (n > 0) returnTokens(n);
}

runtime::Result<std::shared_ptr<Stream>> Session::OpenStream() {
  if (IsClosed()) return ErrClosedPipe;
  uint32_t sid;
  {
    std::lock_guard lk(nextStreamIDLock_);
    if (goAway_) return ErrGoAway;
    uint32_t cand = nextStreamID_ + 2;
    if (cand < nextStreamID_) {
      goAway_ = true;
      return ErrGoAway;
    }
    nextStreamID_ = cand;
    sid = cand;
  }
  auto st = std::make_shared<stream>(sid, shared_from_this(), config_.MaxFrameSize);
  IoResult r = writeControlFrame(Frame{static_cast<uint8_t>(config_.Version), cmdSYN, sid, {}});
  if (r.err) return r.err;
  if (readErrSet_.load()) return readError();
  if (writeErrSet_.load()) return writeError();
  std::lock_guard lk(streamLock_);
  if (dieSet_.load()) return ErrClosedPipe;
  streams_[sid] = st;
  return std::make_shared<Stream>(st, false);
}

runtime::Result<std::shared_ptr<Stream>> Session::AcceptStream() {
  TimePoint dl = loadDeadline(acceptDeadline_);
  std::unique_lock lk(acceptMu_);
  for (;;) {
    if (!chAccepts_.empty()) {
      auto st = std::move(chAccepts_.front());
      chAccepts_.pop_front();
      return std::make_shared<Stream>(std::move(st), true);
    }
    if (passed(dl)) return ErrTimeout;
    if (dieSet_.load()) return ErrClosedPipe;
    if (readErrSet_.load()) return readError();
    if (protoErrSet_.load()) return protoError();
    if (dl == kNoDeadline) {
      acceptCv_.wait(lk);
    } else {
      acceptCv_.wait_until(lk, dl);
    }
  }
}

IoResult Session::writeControlFrame(const Frame& f) {
  return writeFrameInternal(f, runtime::DeadlineAfter(openCloseTimeout), classCTRL);
}

namespace {
platform::buf::Buffer buildFrame(const Frame& f) {
  platform::buf::Buffer buf = platform::buf::NewSize(headerSize + f.data.size());
  auto out = buf.Extend(headerSize + f.data.size());
  EncodeHeader(std::span<uint8_t, headerSize>(out.data(), headerSize), f.ver, f.cmd,
               static_cast<uint16_t>(f.data.size()), f.sid);
  std::copy(f.data.begin(), f.data.end(), out.begin() + headerSize);
  return buf;
}
}  // namespace

Error Session::sendAsync(const Frame& f, WriteClass cls) {
  writeRequest req{cls, f.sid, requestID_.fetch_add(1) + 1, buildFrame(f), std::make_shared<writeResult>()};
  std::lock_guard lk(shaperMu_);
  if (dieSet_.load()) return ErrClosedPipe;
  if (writeErrSet_.load()) return writeError();
  // Frames nobody waits for (refusals, keep-alives, FINs) never block their
  // sender; past twice the backlog they are dropped instead, so a peer that
  // stops reading cannot grow the queue without bound.
  if (sq_.Len() >= 2 * shaperBacklog) return {};
  sq_.Push(std::move(req));
  shaperCv_.notify_one();
  return {};
}

std::pair<std::shared_ptr<writeResult>, Error> Session::enqueue(const Frame& f, TimePoint deadline,
                                                                WriteClass cls, const std::atomic<bool>* stop) {
  auto result = std::make_shared<writeResult>();
  writeRequest req{cls, f.sid, requestID_.fetch_add(1) + 1, buildFrame(f), result};
  std::unique_lock lk(shaperMu_);
  for (;;) {
    if (dieSet_.load() || (stop && stop->load())) return {nullptr, ErrClosedPipe};
    if (writeErrSet_.load()) return {nullptr, writeError()};
    if (sq_.Len() < shaperBacklog) break;
    if (passed(deadline)) return {nullptr, ErrTimeout};
    if (deadline == kNoDeadline) {
      intakeCv_.wait(lk);
    } else {
      intakeCv_.wait_until(lk, deadline);
    }
  }
  sq_.Push(std::move(req));
  shaperCv_.notify_one();
  return {result, {}};
}

IoResult Session::awaitResult(const std::shared_ptr<writeResult>& result, TimePoint deadline,
                              const std::atomic<bool>* stop) {
  // Close and write failures complete every queued request, so waiting on
  // the result alone also ends on those.
  auto stopped = [&] { return stop && stop->load(); };
  std::unique_lock lk(result->mu);
  waitUntil(result->cv, lk, deadline, [&] { return result->done || stopped(); });
  if (!result->done) return {0, stopped() ? ErrClosedPipe : ErrTimeout};
  return {result->n, result->err};
}

void Session::wakeWaiters(const std::shared_ptr<writeResult>& result) {
  {
    std::lock_guard lk(shaperMu_);
    intakeCv_.notify_all();
  }
  if (result) {
    std::lock_guard lk(result->mu);
    result->cv.notify_all();
  }
}

void Session::withdraw(const std::shared_ptr<writeResult>& result) {
  result->cancelled.store(true);
}

IoResult Session::writeFrameInternal(const Frame& f, TimePoint deadline, WriteClass cls) {
  auto [result, err] = enqueue(f, deadline, cls);
  if (err) return {0, err};
  return awaitResult(result, deadline);
}

void Session::sendLoop() {
  // Small frames waiting together are gathered into one write, so a burst
  // of control frames costs one system call; a large frame is written from
  // its own buffer without a copy.
  constexpr size_t gatherLimit = 64 * 1024;
  std::vector<uint8_t> staging;
  std::vector<writeRequest> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lk(shaperMu_);
      shaperCv_.wait(lk, [&] { return dieSet_.load() || writeErrSet_.load() || !sq_.IsEmpty(); });
      if (dieSet_.load() || writeErrSet_.load()) return;
      size_t bytes = 0;
      writeRequest req;
      while (bytes < gatherLimit && sq_.Pop(req)) {
        if (req.result->cancelled.load()) {
          req.result->Complete(0, ErrTimeout);
          intakeCv_.notify_one();
          continue;
        }
        bytes += req.frame.Len();
        batch.push_back(std::move(req));
        // One waiting writer per freed slot; a woken writer takes the slot
        // or passes the wake-up on, so waking them all only makes them
        // fight for it.
        intakeCv_.notify_one();
      }
    }
    if (batch.empty()) continue;
    IoResult r;
    if (batch.size() == 1) {
      r = conn_->Write(batch[0].frame.Bytes());
    } else {
      staging.clear();
      for (auto& b : batch) staging.insert(staging.end(), b.frame.Bytes().begin(), b.frame.Bytes().end());
      r = conn_->Write(staging);
    }
    // Hand out the written count frame by frame.
    size_t left = r.n;
    for (auto& b : batch) {
      size_t w = std::min(left, b.frame.Len());
      left -= w;
      size_t payload = w > headerSize ? w - headerSize : 0;
      if (w == b.frame.Len()) {
        b.result->Complete(payload, {});
      } else {
        b.result->Complete(payload, r.err ? r.err : runtime::ErrShortWrite);
      }
    }
    if (r.err) {
      notifyWriteError(r.err);
      return;
    }
  }
}

namespace {
// A read buffer in front of the carrier: headers and small frames come out
// of one system call; reads at least as large as the buffer bypass it once
// it is empty.
class bufReader final : public runtime::Reader {
 public:
  explicit bufReader(ConnPtr c) : conn_(std::move(c)), buf_(64 * 1024) {}
  IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    if (r_ == w_) {
      if (p.size() >= buf_.size()) return conn_->Read(p);
      IoResult res = conn_->Read(buf_);
      if (res.err) return {0, res.err};
      r_ = 0;
      w_ = res.n;
    }
    size_t n = std::min(p.size(), w_ - r_);
    std::copy_n(buf_.data() + r_, n, p.data());
    r_ += n;
    return {n, {}};
  }

 private:
  ConnPtr conn_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
};
}  // namespace

void Session::recvLoop() {
  bufReader reader(conn_);
  std::array<uint8_t, headerSize + updSize> scratch{};
  for (;;) {
    {
      std::unique_lock lk(bucketMu_);
      bucketCv_.wait(lk, [&] { return bucket_.load() > 0 || dieSet_.load(); });
      if (dieSet_.load() && bucket_.load() <= 0) return;
    }
    IoResult r = runtime::ReadFull(reader, std::span(scratch).first(headerSize));
    if (r.err) {
      notifyReadError(r.err);
      return;
    }
    sessionIsActive_.store(true);
    Header h = DecodeHeader(std::span<const uint8_t, headerSize>(scratch.data(), headerSize));
    if (h.ver != config_.Version) {
      notifyProtoError(ErrInvalidProtocol);
      return;
    }
    switch (h.cmd) {
      case cmdSYN: {
        std::shared_ptr<stream> st;
        bool refuse = false;
        {
          std::lock_guard lk(streamLock_);
          if (dieSet_.load() || streams_.count(h.sid)) break;
          std::lock_guard ak(acceptMu_);
          // A full accept queue refuses the stream with FIN at once rather
          // than stall every other stream of the session behind it; a side
          // that never accepts refuses every stream before its data can
          // take a share of the receive budget.
          if (chAccepts_.size() < size_t(config_.AcceptBacklog)) {
            st = std::make_shared<stream>(h.sid, shared_from_this(), config_.MaxFrameSize);
            streams_[h.sid] = st;
            chAccepts_.push_back(st);
            acceptCv_.notify_one();
          } else {
            refuse = true;
          }
        }
        if (refuse) sendAsync(Frame{h.ver, cmdFIN, h.sid, {}}, classDATA);
        break;
      }
      case cmdFIN: {
        std::lock_guard lk(streamLock_);
        if (auto it = streams_.find(h.sid); it != streams_.end()) it->second->fin();
        break;
      }
      case cmdPSH: {
        if (h.length == 0) break;
        platform::buf::Buffer buf = platform::buf::NewSize(h.length);
        IoResult pr = buf.ReadFullFrom(reader, h.length);
        if (pr.err) {
          notifyReadError(pr.err);
          return;
        }
        std::lock_guard lk(streamLock_);
        if (auto it = streams_.find(h.sid); it != streams_.end()) {
          bucket_.fetch_sub(h.length);
          it->second->pushBytes(std::move(buf));
        }
        break;
      }
      case cmdNOP:
        break;
      case cmdUPD: {
        IoResult ur = runtime::ReadFull(reader, std::span(scratch).subspan(headerSize, updSize));
        if (ur.err) {
          notifyReadError(ur.err);
          return;
        }
        uint32_t consumed = 0, window = 0;
        DecodeUpd(std::span<const uint8_t, updSize>(scratch.data() + headerSize, updSize), consumed, window);
        std::lock_guard lk(streamLock_);
        if (auto it = streams_.find(h.sid); it != streams_.end()) it->second->update(consumed, window);
        break;
      }
      default:
        notifyProtoError(ErrInvalidProtocol);
        return;
    }
  }
}

void Session::keepalive() {
  TimePoint start = Now();
  TimePoint nextPing = start + config_.KeepAliveInterval;
  TimePoint nextCheck = start + config_.KeepAliveTimeout;
  for (;;) {
    if (die_->Wait(std::min(nextPing, nextCheck))) return;
    TimePoint now = Now();
    if (now >= nextPing) {
      sendAsync(Frame{static_cast<uint8_t>(config_.Version), cmdNOP, 0, {}}, classCTRL);
      nextPing += config_.KeepAliveInterval;
      // A receive task paused on the budget looks again.
      std::lock_guard lk(bucketMu_);
      bucketCv_.notify_all();
    }
    if (now >= nextCheck) {
      nextCheck += config_.KeepAliveTimeout;
      bool active = true;
      if (sessionIsActive_.compare_exchange_strong(active, false)) continue;
      // Paused on the budget: silence is expected then.
      if (bucket_.load() <= 0) continue;
      Close();
      return;
    }
  }
}

}  // namespace zantor::protocol::smux
