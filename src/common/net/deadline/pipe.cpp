#include "common/net/deadline/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

namespace zantor::common::net::deadline {

const Error ErrClosedPipe =
    Error::New("io: read/write on closed pipe", runtime::Kinds(runtime::ErrorKind::Closed));

// One direction: the hand-off point between one end's writer and the other
// end's readers. A chunk is offered by pointer; a reader copies from it
// under the lock and answers with the count it took, so the writer's memory
// is never touched after the writer has moved on.
struct pipeDir {
  std::mutex mu;
  std::condition_variable cv;
  const uint8_t* chunk = nullptr;
  size_t len = 0;
  bool offered = false;
  bool answered = false;
  size_t taken = 0;
  Error answerErr;

  void wake() {
    { std::lock_guard lk(mu); }
    cv.notify_all();
  }
};

struct pipeShared {
  // dirs[i] carries what end i writes.
  pipeDir dirs[2];
  // done[i]: end i has been closed.
  std::atomic<bool> done[2] = {false, false};
};

namespace {

const platform::net::Addr kPipeAddr = platform::net::Addr::Named("pipe", "pipe");
constexpr size_t kDefaultWaitBufferSize = 32768;

Error readError(const Error& err) {
  if (runtime::Is(err, runtime::ErrEOF) || runtime::Is(err, ErrClosedPipe)) return err;
  return Error::Wrap(err, "read pipe");
}

Error writeError(const Error& err) {
  if (runtime::Is(err, ErrClosedPipe)) return err;
  return Error::Wrap(err, "write pipe");
}

// Wakes dir's waiters when sig fires, for as long as the guard lives.
class wakeOn {
 public:
  wakeOn(const runtime::SignalPtr& sig, const std::shared_ptr<pipeShared>& s, pipeDir& d) : sig_(sig) {
    id_ = sig->OnFire([s, &d] { d.wake(); });
  }
  ~wakeOn() {
    if (id_) sig_->RemoveCallback(id_);
  }
  wakeOn(const wakeOn&) = delete;
  wakeOn& operator=(const wakeOn&) = delete;

 private:
  runtime::SignalPtr sig_;
  runtime::Signal::CallbackId id_ = 0;
};

}  // namespace

std::pair<PipePtr, PipePtr> Pipe() {
  auto s = std::make_shared<pipeShared>();
  return {std::make_shared<pipe>(s, 0), std::make_shared<pipe>(s, 1)};
}

pipe::pipe(std::shared_ptr<pipeShared> s, int side) : s_(std::move(s)), side_(side) {}

// An end that nobody holds any more can never be read or written again:
// close it so the other end is not left waiting.
pipe::~pipe() {
  Close();
}

bool pipe::anyClosed() const {
  return s_->done[0].load() || s_->done[1].load();
}

Error pipe::Close() {
  if (!s_->done[side_].exchange(true)) {
    s_->dirs[0].wake();
    s_->dirs[1].wake();
  }
  return {};
}

template <class Fill>
Error pipe::receive(Fill fill) {
  const int peer = 1 - side_;
  auto status = [&]() -> Error {
    if (s_->done[side_].load()) return ErrClosedPipe;
    if (s_->done[peer].load()) return runtime::ErrEOF;
    return {};
  };
  if (Error e = status()) return e;
  runtime::SignalPtr sig = readDeadline_.Wait();
  if (sig->Fired()) return readError(runtime::ErrDeadlineExceeded);

  pipeDir& d = s_->dirs[peer];
  auto ready = [&] { return (d.offered && !d.answered) || anyClosed() || sig->Fired(); };
  std::unique_lock lk(d.mu);
  std::optional<wakeOn> guard;
  if (!ready()) {
    lk.unlock();
    guard.emplace(sig, s_, d);
    lk.lock();
    d.cv.wait(lk, ready);
  }
  if (d.offered && !d.answered && !s_->done[side_].load()) {
    auto [n, writerErr] = fill(std::span<const uint8_t>(d.chunk, d.len));
    d.offered = false;
    d.answered = true;
    d.taken = n;
    d.answerErr = writerErr;
    lk.unlock();
    d.cv.notify_all();
    return writerErr ? readError(writerErr) : Error{};
  }
  lk.unlock();
  if (Error e = status()) return e;
  return readError(runtime::ErrDeadlineExceeded);
}

IoResult pipe::Read(std::span<uint8_t> p) {
  if (p.empty()) {
    // Nothing to take: report the state without a hand-off.
    if (s_->done[side_].load()) return {0, ErrClosedPipe};
    if (s_->done[1 - side_].load()) return {0, runtime::ErrEOF};
    return {};
  }
  size_t got = 0;
  Error err = receive([&](std::span<const uint8_t> chunk) -> std::pair<size_t, Error> {
    got = std::min(chunk.size(), p.size());
    std::memcpy(p.data(), chunk.data(), got);
    return {got, {}};
  });
  if (err) return {0, err};
  return {got, {}};
}

platform::bufio::WaitBufferResult pipe::WaitReadBuffer() {
  const auto o = readWaitOptions_;
  platform::buf::Buffer out;
  Error err = receive([&](std::span<const uint8_t> chunk) -> std::pair<size_t, Error> {
    size_t size = o.mtu > 0 ? o.mtu + o.frontHeadroom + o.rearHeadroom : kDefaultWaitBufferSize;
    platform::buf::Buffer b = platform::buf::NewSize(size);
    if (o.frontHeadroom + o.rearHeadroom >= b.Cap()) {
      // No room for a single byte. The writer is answered with the same
      // error rather than left waiting for a count that never comes.
      b.Release();
      return {0, runtime::ErrShortBuffer};
    }
    b.Advance(o.frontHeadroom);
    b.Reserve(o.rearHeadroom);
    size_t n = std::min(chunk.size(), b.FreeLen());
    std::memcpy(b.Extend(n).data(), chunk.data(), n);
    b.OverCap(o.rearHeadroom);
    out = std::move(b);
    return {n, {}};
  });
  if (err) return {platform::buf::Buffer{}, err};
  return {std::move(out), {}};
}

IoResult pipe::Write(std::span<const uint8_t> b) {
  if (anyClosed()) return {0, ErrClosedPipe};
  if (writeDeadline_.Wait()->Fired()) return {0, writeError(runtime::ErrDeadlineExceeded)};
  // An empty write is a no-op: handing over an empty chunk would give the
  // reader a read of 0 bytes without an error.
  if (b.empty()) return {};

  std::lock_guard wr(wrMu_);
  pipeDir& d = s_->dirs[side_];
  size_t total = 0;
  while (!b.empty()) {
    runtime::SignalPtr sig = writeDeadline_.Wait();
    wakeOn guard(sig, s_, d);
    std::unique_lock lk(d.mu);
    d.chunk = b.data();
    d.len = b.size();
    d.offered = true;
    d.answered = false;
    d.cv.notify_all();
    d.cv.wait(lk, [&] { return d.answered || anyClosed() || sig->Fired(); });
    if (!d.answered) {
      // Withdraw the offer; no reader can take it once the lock is released.
      d.offered = false;
      d.chunk = nullptr;
      lk.unlock();
      if (anyClosed()) return {total, ErrClosedPipe};
      return {total, writeError(runtime::ErrDeadlineExceeded)};
    }
    d.answered = false;
    d.chunk = nullptr;
    size_t n = d.taken;
    Error err = std::move(d.answerErr);
    lk.unlock();
    total += n;
    b = b.subspan(n);
    if (err) return {total, writeError(err)};
  }
  return {total, {}};
}

platform::net::Addr pipe::LocalAddr() const {
  return kPipeAddr;
}

platform::net::Addr pipe::RemoteAddr() const {
  return kPipeAddr;
}

Error pipe::SetDeadline(runtime::TimePoint t) {
  if (anyClosed()) return ErrClosedPipe;
  readDeadline_.Set(t);
  writeDeadline_.Set(t);
  return {};
}

Error pipe::SetReadDeadline(runtime::TimePoint t) {
  if (anyClosed()) return ErrClosedPipe;
  readDeadline_.Set(t);
  return {};
}

Error pipe::SetWriteDeadline(runtime::TimePoint t) {
  if (anyClosed()) return ErrClosedPipe;
  writeDeadline_.Set(t);
  return {};
}

bool pipe::InitializeReadWaiter(const platform::bufio::ReadWaitOptions& options) {
  readWaitOptions_ = options;
  return false;
}

}  // namespace zantor::common::net::deadline
