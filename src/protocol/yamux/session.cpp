/*
 * Runs many streams over one connection. A receive loop reads frames, finds the stream by id and
 * applies data, credit and flags to it; streams queue their frames for a send loop, and further
 * tasks measure the round trip and, if enabled, detect a dead peer. Credit paces the data: a
 * writer waits until the reader's window updates grant more. Sessions end through exitErr, which
 * waits for both loops before it closes the streams. Locks nest from shutdownLock_ to streamLock_
 * to a stream's mu_, so code holding mu_ must not call into the stream table.
 */
#include "protocol/yamux/session.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "runtime/task.h"
#include "runtime/errorf.h"

namespace zantor::protocol::yamux {

using runtime::ErrEOF;
using runtime::kNoDeadline;
using runtime::Now;

namespace {

// Zero stands for no deadline, the reverse of what storeDeadline writes. The value is atomic so
// that a sender waiting under sendMu_ can read it without the stream's lock.
TimePoint loadDeadline(const std::atomic<TimePoint::rep>& a) {
  auto v = a.load();
  return v == 0 ? kNoDeadline : TimePoint(runtime::Duration(v));
}
void storeDeadline(std::atomic<TimePoint::rep>& a, TimePoint t) {
  a.store(t == kNoDeadline ? 0 : t.time_since_epoch().count());
}

// A read buffer in front of the connection, so a 12-byte header read seldom
// reaches the socket. Large payload reads bypass it once it is empty.
class bufReader final : public runtime::Reader {
 public:
  // At least 16 bytes, so that a 12-byte header read stays below the buffer size and goes through
  // the buffer even with a tiny setting.
  bufReader(ConnPtr c, size_t size) : conn_(std::move(c)), buf_(std::max<size_t>(size, 16)) {}
  IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    if (r_ == w_) {
      // The bypass is allowed only here, with the buffer empty; earlier it would deliver newer
      // bytes ahead of buffered ones.
      if (p.size() >= buf_.size()) return conn_->Read(p);
      IoResult res = conn_->Read(buf_);
      if (res.err) return {0, res.err};
      r_ = 0;
      w_ = res.n;
    }
    // May return less than asked: with 5 bytes left and 12 wanted it gives 5, and ReadFull in the
    // callers asks again for the other 7.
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

class connReader final : public runtime::Reader {
 public:
  explicit connReader(ConnPtr c) : conn_(std::move(c)) {}
  IoResult Read(std::span<uint8_t> p) override { return conn_->Read(p); }

 private:
  ConnPtr conn_;
};

}  // namespace

// Big-endian layout: version, type, two bytes of flags, four of id, four of length. What length
// means depends on the frame: payload size for data, credit for a window update, error code for a
// reset sent on a window update, the ping's id for a ping and the reason for a go away.
std::array<uint8_t, headerSize> encodeHeader(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  return {protoVersion,
          type,
          static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(flags),
          static_cast<uint8_t>(id >> 24),
          static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          static_cast<uint8_t>(length >> 24),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

header decodeHeader(std::span<const uint8_t, headerSize> b) {
  // The cast comes before the shift because a byte promotes to a signed int, where 0xA0 shifted
  // left by 24 would not fit.
  auto be32 = [&](size_t i) {
    return uint32_t(b[i]) << 24 | uint32_t(b[i + 1]) << 16 | uint32_t(b[i + 2]) << 8 | uint32_t(b[i + 3]);
  };
  return {b[0], b[1], static_cast<uint16_t>(b[2] << 8 | b[3]), be32(4), be32(8)};
}

// The earliest of the three limits. It is worked out anew on each call, because the stream
// deadline behind moving can change while a sender waits.
TimePoint waitLimit::when() const {
  TimePoint t = fixed;
  if (moving) t = std::min(t, loadDeadline(*moving));
  if (ctx) t = std::min(t, ctx->Deadline());
  return t;
}

bool waitLimit::passed() const {
  if (ctx && ctx->Done()->Fired()) return true;
  TimePoint t = when();
  return t != kNoDeadline && Now() >= t;
}

// ---------------------------------------------------------------------------
// Stream

Stream::Stream(std::shared_ptr<Session> s, uint32_t id, State state, std::shared_ptr<MemoryManager> mm)
    : memorySpan_(std::move(mm)),
      id_(id),
      session_(std::move(s)),
      recvWindow_(session_->config_->InitialStreamWindowSize),
      epochStart_(Now()),
      state_(state) {}

Stream::~Stream() = default;

Addr Stream::LocalAddr() const {
  return session_->LocalAddr();
}
Addr Stream::RemoteAddr() const {
  return session_->RemoteAddr();
}

// Callers change their state first and release mu_ before this call. Taking sendMu_ after the
// change means a queuer has either yet to check its deadline or is already asleep, so the wake
// cannot fall between its check and its wait.
void Stream::notify() {
  cv_.notify_all();
  // A queuer waiting for room in the send queue watches this stream's write
  // deadline too.
  std::lock_guard lk(session_->sendMu_);
  session_->roomCv_.notify_all();
}

// The first frame a side sends carries its handshake flag: SYN from the opener, ACK from the
// accepter. Asking for the flag also moves the state on, so it is handed out once and the caller
// has to put it on the frame it is about to send.
uint16_t Stream::sendFlags() {
  std::lock_guard lk(mu_);
  if (state_ == State::Init) {
    state_ = State::SYNSent;
    return flagSYN;
  }
  if (state_ == State::SYNReceived) {
    state_ = State::Established;
    return flagACK;
  }
  return 0;
}

// Runs on the receive loop for each frame that reached a stream. Removal is only noted under mu_
// and done at the end without it, because closeStream takes streamLock_, and exitErr takes that
// lock before mu_.
void Stream::processFlags(uint16_t flags, bool windowUpdate, uint32_t length) {
  bool remove = false;
  if (flags & flagACK) {
    {
      std::lock_guard lk(mu_);
      if (state_ == State::SYNSent) state_ = State::Established;
    }
    session_->establishStream(id_);
  }
  if (flags & flagFIN) {
    std::lock_guard lk(mu_);
    if (readState_ == Half::Open) {
      readState_ = Half::Closed;
      // A FIN ends only the peer's sending side. The stream is finished when the local write half
      // is done as well; until then it can still be written to.
      if (writeState_ != Half::Open) {
        state_ = State::Finished;
        remove = true;
      }
      cv_.notify_all();
    }
  }
  if (flags & flagRST) {
    // On a window update the length of a reset is its error code, so length 5 gives "stream reset
    // by remote, error code: 5". On a data frame the length is a payload size, so the plain reset
    // error is used.
    Error err = windowUpdate ? NewStreamError(length, true) : ErrStreamReset;
    std::lock_guard lk(mu_);
    if (readState_ == Half::Open) {
      readState_ = Half::Reset;
      readErr_ = err;
    }
    if (writeState_ == Half::Open) {
      writeState_ = Half::Reset;
      writeErr_ = err;
    }
    state_ = State::Finished;
    cv_.notify_all();
    remove = true;
  }
  if (remove) cleanup();
}

void Stream::incrSendWindow(uint16_t flags, uint32_t length) {
  processFlags(flags, true, length);
  sendWindow_.fetch_add(length);
  // The credit is added before the lock is taken, so a writer that saw an empty window under mu_
  // is asleep by the time of the wake and cannot miss it.
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

Error Stream::readData(uint16_t flags, uint32_t length, runtime::Reader& r) {
  // The payload is buffered before the flags apply, so a FIN riding on this
  // frame cannot end the stream ahead of the frame's own bytes.
  if (length > 0) {
    {
      std::lock_guard lk(mu_);
      // cap_ is the credit the peer still has. With 1000 left, a frame of 1001 bytes breaks the
      // protocol, and the error makes the caller send a go away and end the session.
      if (length > cap_) {
        Error e = runtime::Errorf("receive window exceeded (remain: {}, recv: {})", cap_, length);
        session_->logf(fmt::format("[ERR] yamux: Failed to read stream data on stream {}: {}", id_, e));
        return e;
      }
    }
    // The payload is read without mu_, since the connection may block and readers should be able
    // to take earlier segments meanwhile.
    platform::pool::Owned seg(length);
    IoResult res = runtime::ReadFull(r, seg.Span());
    Error err = res.err;
    // A connection that ends in the middle of a payload is a cut, not a clean end of stream.
    if (err && runtime::Is(err, ErrEOF)) err = runtime::ErrUnexpectedEOF;
    if (res.n > 0) {
      seg.Truncate(res.n);
      std::lock_guard lk(mu_);
      // Received bytes move from credit to buffer, so len_ + cap_ stays the same: 1000 bytes take
      // len_ from 0 to 1000 and cap_ down by 1000. After a failed read, the part that did arrive
      // is still kept for the reader.
      len_ += static_cast<uint32_t>(res.n);
      cap_ -= static_cast<uint32_t>(res.n);
      segments_.push_back(std::move(seg));
      cv_.notify_all();
    }
    if (err) {
      session_->logf(fmt::format("[ERR] yamux: Failed to read stream data on stream {}: {}", id_, err));
      return err;
    }
  }
  processFlags(flags, false, length);
  return {};
}

IoResult Stream::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  std::unique_lock lk(mu_);
  // A window update that failed in the previous call is reported once and then cleared.
  if (pendingErr_) return {0, std::exchange(pendingErr_, {})};
  for (;;) {
    // Tested before the buffer, so a reset drops bytes not yet read. The end after a FIN is tested
    // after the buffer, so those bytes are still delivered first.
    if (readState_ == Half::Reset) return {0, readErr_};
    if (len_ > 0) {
      auto seg = segments_.front().Span();
      // One call takes from one segment only: with 1000 bytes in front and room for 600 it returns
      // 600, and the next call gets at most the other 400.
      size_t n = std::min(p.size(), seg.size() - readPos_);
      std::copy_n(seg.data() + readPos_, n, p.data());
      readPos_ += n;
      if (readPos_ == seg.size()) {
        segments_.pop_front();
        readPos_ = 0;
      }
      len_ -= static_cast<uint32_t>(n);
      // sendWindowUpdate takes mu_ itself and can wait for room in the send queue, so the lock
      // cannot be held across it.
      lk.unlock();
      // The bytes go out now; a failed window update is reported by the
      // next read, as the I/O contract never pairs data with an error.
      if (Error e = sendWindowUpdate(waitLimit{kNoDeadline, &readDeadline_, nullptr})) {
        lk.lock();
        pendingErr_ = e;
      }
      return {n, {}};
    }
    if (readState_ == Half::Closed) return {0, ErrEOF};
    TimePoint dl = loadDeadline(readDeadline_);
    if (dl != kNoDeadline && Now() >= dl) return {0, ErrTimeout};
    if (dl == kNoDeadline) {
      cv_.wait(lk);
    } else {
      cv_.wait_until(lk, dl);
    }
  }
}

// Offers the peer new credit after a read, and also carries the SYN of an open and the ACK of an
// accept. With a window of 262144, 90000 bytes buffered and 32144 of credit left, 140000 is due;
// that is at least half the window, so it is sent and cap_ becomes 172144. Smaller amounts wait,
// which saves a frame for each small read.
Error Stream::sendWindowUpdate(const waitLimit& limit) {
  uint16_t flags = sendFlags();
  uint32_t incr = 0;
  {
    std::lock_guard lk(mu_);
    bool forced = flags != 0;
    // Grant up to the current window: only when at least half of it is due
    // (or a flag has to go out anyway).
    auto growTo = [&](uint32_t t, bool force, uint32_t& out) -> bool {
      uint64_t w = uint64_t(len_) + cap_;
      if (t <= w) {
        // The window is already fully granted: send nothing, unless a flag needs a frame, which
        // then carries zero credit.
        if (!force) return false;
        out = 0;
        return true;
      }
      uint32_t inc = static_cast<uint32_t>(t - w);
      if (inc < t / 2 && !force) return false;
      cap_ = t - len_;
      out = inc;
      return true;
    };
    if (!growTo(recvWindow_, forced, incr)) return {};
    int64_t rtt = session_->rtt_.load();
    TimePoint now = Now();
    // Half a window was used up in under four round trips, so the window may be what limits the
    // peer: double it, up to the maximum. With a round trip of 50 ms that means within 200 ms. A
    // round trip of 0 means none was measured yet.
    if (!forced && rtt > 0 && now - epochStart_ < std::chrono::nanoseconds(4 * rtt)) {
      uint64_t doubled = uint64_t(recvWindow_) * 2;
      uint32_t next = static_cast<uint32_t>(std::min<uint64_t>(
          std::min<uint64_t>(doubled, 0xFFFFFFFFu), session_->config_->MaxStreamWindowSize));
      if (next > recvWindow_) {
        // A null error means the memory was granted. A refusal is no failure; the window just
        // keeps its size.
        if (!memorySpan_->ReserveMemory(static_cast<int>(next - recvWindow_), 128)) {
          recvWindow_ = next;
          uint32_t more = 0;
          // The first call filled the old window, so this one adds the growth alone: 140000 due
          // plus 262144 of growth sends 402144.
          growTo(recvWindow_, true, more);
          incr += more;
        }
      }
    }
    epochStart_ = now;
  }
  auto hdr = encodeHeader(typeWindowUpdate, flags, id_, incr);
  Error e = session_->sendMsg(hdr, {}, limit, true);
  if (e && incr > 0) {
    // Taken back on purpose, not kept as granted: not sent, so not granted.
    // The peer never hears of this credit, and kept as granted it would
    // never be offered again (the peer's window would stay that much
    // smaller for good). The next read offers it.
    std::lock_guard lk(mu_);
    // Frames that arrived while the update was being sent may have used part of the credit; the
    // minimum keeps the unsigned count from wrapping.
    cap_ -= std::min(cap_, incr);
  }
  return e;
}

IoResult Stream::Write(std::span<const uint8_t> p) {
  size_t total = 0;
  while (total < p.size()) {
    IoResult r = writeChunk(p.subspan(total));
    total += r.n;
    if (r.err) return {total, r.err};
  }
  return {total, {}};
}

// Sends one frame, waiting first for credit. The loop checks the write half again after each wake,
// since a close, a reset or a new deadline wakes it as well as new credit.
IoResult Stream::writeChunk(std::span<const uint8_t> b) {
  uint32_t win = 0;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (writeState_ == Half::Closed) return {0, ErrStreamClosed};
      if (writeState_ == Half::Reset) return {0, writeErr_};
      win = sendWindow_.load();
      if (win > 0) break;
      TimePoint dl = loadDeadline(writeDeadline_);
      if (dl != kNoDeadline && Now() >= dl) return {0, ErrTimeout};
      if (dl == kNoDeadline) {
        cv_.wait(lk);
      } else {
        cv_.wait_until(lk, dl);
      }
    }
  }
  uint16_t flags = sendFlags();
  // The smallest of credit, frame limit and remaining bytes. With 262144 of credit and the default
  // limit of 65536, a 100000-byte write goes out as 65524 bytes, the limit less the header, and
  // then 34476.
  uint32_t chunk = std::min<uint32_t>(
      {win, session_->config_->MaxMessageSize - static_cast<uint32_t>(headerSize),
       static_cast<uint32_t>(std::min<size_t>(b.size(), 0xFFFFFFFFu))});
  auto hdr = encodeHeader(typeData, flags, id_, chunk);
  if (Error e = session_->sendMsg(hdr, b.first(chunk), waitLimit{kNoDeadline, &writeDeadline_, nullptr}, true))
    return {0, e};
  // Credit is spent once the frame is in the send queue; a failed send leaves the window as it
  // was.
  sendWindow_.fetch_sub(chunk);
  return {chunk, {}};
}

Error Stream::CloseWrite() {
  bool remove = false;
  {
    std::lock_guard lk(mu_);
    if (writeState_ == Half::Closed) return {};
    if (writeState_ == Half::Reset) return writeErr_;
    writeState_ = Half::Closed;
    if (readState_ != Half::Open) {
      state_ = State::Finished;
      remove = true;
    }
  }
  // Wakes writers that wait for credit or for queue room, after mu_ is released.
  notify();
  // If nothing was sent on the stream yet, this frame carries the SYN or ACK together with the
  // FIN. Its length is 0, so it grants no credit.
  uint16_t flags = sendFlags() | flagFIN;
  Error e = session_->sendMsg(encodeHeader(typeWindowUpdate, flags, id_, 0), {}, waitLimit{}, true);
  if (remove) cleanup();
  return e;
}

// Sends nothing to the peer: reads here fail from now on and buffered bytes are given up, while
// the write half stays as it is.
Error Stream::CloseRead() {
  bool remove = false;
  {
    std::lock_guard lk(mu_);
    if (readState_ != Half::Open) return {};
    readState_ = Half::Reset;
    // Closed here, not reset by the peer: the closed kind says so to
    // callers that check the I/O contract's closed error.
    readErr_ = Error::WithCause(ErrStreamReset.Text(), ErrStreamReset, runtime::Kinds(runtime::ErrorKind::Closed));
    if (writeState_ != Half::Open) {
      state_ = State::Finished;
      remove = true;
    }
  }
  notify();
  if (remove) cleanup();
  return {};
}

Error Stream::Close() {
  // The read half goes first, so that CloseWrite finds it closed and removes the stream once its
  // FIN is queued.
  CloseRead();
  return CloseWrite();
}

Error Stream::ResetWithError(uint32_t code) {
  bool send = false;
  {
    std::lock_guard lk(mu_);
    if (state_ == State::Finished) return {};
    if (readState_ == Half::Open) {
      readState_ = Half::Reset;
      readErr_ = NewStreamError(code, false);
    }
    if (writeState_ == Half::Open) {
      writeState_ = Half::Reset;
      writeErr_ = NewStreamError(code, false);
    }
    // In the Init state the SYN has not gone out, so the peer does not know the id and there is
    // nothing to reset.
    send = state_ != State::Init;
    state_ = State::Finished;
  }
  notify();
  // The error is dropped because both halves are already finished here whether or not the peer
  // hears of it.
  if (send) session_->sendMsg(encodeHeader(typeWindowUpdate, flagRST, id_, code), {}, waitLimit{}, true);
  cleanup();
  return {};
}

// Used by exitErr, which holds streamLock_. It therefore must not call cleanup, which would take
// that lock again, and it sends no frame, as the session is already closed.
void Stream::forceClose(const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (readState_ == Half::Open) {
      readState_ = Half::Reset;
      readErr_ = err;
    }
    if (writeState_ == Half::Open) {
      writeState_ = Half::Reset;
      writeErr_ = err;
    }
    state_ = State::Finished;
    cv_.notify_all();
  }
  storeDeadline(readDeadline_, kNoDeadline);
  storeDeadline(writeDeadline_, kNoDeadline);
}

void Stream::cleanup() {
  session_->closeStream(id_);
  storeDeadline(readDeadline_, kNoDeadline);
  storeDeadline(writeDeadline_, kNoDeadline);
}

Error Stream::SetReadDeadline(TimePoint t) {
  {
    std::lock_guard lk(mu_);
    if (readState_ != Half::Open) return {};
    storeDeadline(readDeadline_, t);
  }
  // A sleeping Read waits for the deadline it last saw; this wakes it to pick up the new one.
  notify();
  return {};
}

Error Stream::SetWriteDeadline(TimePoint t) {
  {
    std::lock_guard lk(mu_);
    if (writeState_ != Half::Open) return {};
    storeDeadline(writeDeadline_, t);
  }
  notify();
  return {};
}

// ---------------------------------------------------------------------------
// Session

struct Session::ping {
  uint32_t id = 0;
  // Fired by the receive loop when the answer arrives. done below fires only after err and
  // duration are set, so callers sharing this ping read both after waiting for it.
  runtime::SignalPtr pingResponse = runtime::NewSignal();
  runtime::SignalPtr done = runtime::NewSignal();
  Error err;
  runtime::Duration duration{};
};

// The client opens odd ids and the server even ones, so the two sides can pick ids without asking
// each other. Without a memory manager factory, reservations are not limited.
Session::Session(ConnPtr conn, std::shared_ptr<Config> config, bool client, MemoryManagerFactory mm)
    : nextStreamID_(client ? 1 : 2),
      config_(std::move(config)),
      conn_(std::move(conn)),
      newMemoryManager_(std::move(mm)),
      client_(client) {
  if (config_->ReadBufSize > 0) {
    reader_ = std::make_unique<bufReader>(conn_, static_cast<size_t>(config_->ReadBufSize));
  } else {
    reader_ = std::make_unique<connReader>(conn_);
  }
  if (!newMemoryManager_) {
    newMemoryManager_ = []() -> runtime::Result<std::shared_ptr<MemoryManager>> {
      return std::shared_ptr<MemoryManager>(std::make_shared<nullMemoryManagerImpl>());
    };
  }
}

Session::~Session() = default;

runtime::Result<std::shared_ptr<Session>> Session::Client(ConnPtr conn, std::shared_ptr<Config> config,
                                                          MemoryManagerFactory mm) {
  if (!config) config = DefaultConfig();
  if (Error e = VerifyConfig(*config)) return e;
  // The session has to be owned by a shared_ptr before start, which calls shared_from_this to keep
  // it alive while its tasks run.
  auto s = std::make_shared<Session>(std::move(conn), std::move(config), true, std::move(mm));
  if (Error e = s->start()) return e;
  return s;
}

runtime::Result<std::shared_ptr<Session>> Session::Server(ConnPtr conn, std::shared_ptr<Config> config,
                                                          MemoryManagerFactory mm) {
  if (!config) config = DefaultConfig();
  if (Error e = VerifyConfig(*config)) return e;
  auto s = std::make_shared<Session>(std::move(conn), std::move(config), false, std::move(mm));
  if (Error e = s->start()) return e;
  return s;
}

Error Session::start() {
  auto self = shared_from_this();
  std::vector<std::function<void()>> loops = {[self] { self->recvLoop(); }, [self] { self->sendLoop(); },
                                              [self] { self->measureRTT(); }};
  if (config_->EnableKeepAlive) {
    // Sets the time of last activity before the task reads it; the first check is then a whole
    // interval away.
    extendKeepalive();
    loops.push_back([self] { self->keepalive(); });
  }
  // The count is in place before the first task runs, since a task can end at once.
  tasks_.store(int(loops.size()));
  for (size_t i = 0; i < std::size(loops); ++i) {
    if (Error e = runtime::Go([self, loop = std::move(loops[i])] {
          loop();
          self->taskEnded();
        })) {
      // A session missing a loop cannot work: close it, which ends the
      // loops already running, and count the ones never started as done
      // (closing waits for the reading and sending loops to finish).
      if (i == 0) recvDoneCh_->Fire();
      // If the second task fails to start, the receive loop is already running and fires its own
      // signal, so only the sending one is fired here.
      if (i <= 1) sendDoneCh_->Fire();
      Close();
      for (size_t j = i; j < std::size(loops); ++j) taskEnded();
      return e;
    }
  }
  return {};
}

void Session::logf(const std::string& line) {
  auto out = config_->LogOutput;
  if (!out) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string text = std::string(stamp) + line + "\n";
  // Keeps lines whole when tasks log together. Some callers hold session or stream locks here, so
  // a log writer must not call back into the session.
  std::lock_guard lk(logMu_);
  out->Write(runtime::AsBytes(text));
}

Error Session::shutdownErr() {
  std::lock_guard lk(shutdownErrMu_);
  return shutdownErr_;
}

int Session::NumStreams() {
  std::lock_guard lk(streamLock_);
  return static_cast<int>(streams_.size());
}

// Called after shutdownCh_ has fired. Taking each mutex before its wake makes sure that a waiter
// which still saw the session open has gone to sleep and gets the wake.
void Session::wakeAll() {
  {
    std::lock_guard lk(sendMu_);
    sendCv_.notify_all();
    roomCv_.notify_all();
  }
  {
    std::lock_guard lk(synMu_);
    synCv_.notify_all();
  }
  {
    std::lock_guard lk(acceptMu_);
    acceptCv_.notify_all();
  }
}

// synTaken_ counts opens the peer has not acknowledged. With a backlog of 256, the 257th waits
// until an ACK or a closed stream frees a slot, the session closes or ctx ends. The slot taken
// here has to be given back on each failure below.
runtime::Result<StreamPtr> Session::OpenStream(const runtime::Context& ctx) {
  if (IsClosed()) return shutdownErr();
  auto self = shared_from_this();
  auto watch = ctx.Done()->OnFire([self] {
    std::lock_guard lk(self->synMu_);
    self->synCv_.notify_all();
  });
  {
    std::unique_lock lk(synMu_);
    synCv_.wait(lk, [&] {
      return synTaken_ < config_->AcceptBacklog || IsClosed() || ctx.Done()->Fired();
    });
    bool free = synTaken_ < config_->AcceptBacklog;
    if (IsClosed() || !free || ctx.Done()->Fired()) {
      // The callback takes synMu_, so the lock is let go before the callback is removed.
      lk.unlock();
      if (watch) ctx.Done()->RemoveCallback(watch);
      if (IsClosed()) return shutdownErr();
      return ctx.Err();
    }
    ++synTaken_;
  }
  if (watch) ctx.Done()->RemoveCallback(watch);
  auto giveBack = [&] {
    std::lock_guard lk(synMu_);
    if (synTaken_ > 0) --synTaken_;
    synCv_.notify_one();
  };
  auto mm = newMemoryManager_();
  if (!mm) {
    giveBack();
    return Error::Wrap(mm.error(), "failed to create resource scope span");
  }
  if (Error e = (*mm)->ReserveMemory(262144, 255)) {
    giveBack();
    return e;
  }
  uint32_t id = nextStreamID_.load();
  for (;;) {
    // Ids go up in steps of two and must not wrap onto used ones. The last client id handed out is
    // 4294967293; the next, 4294967295, is refused.
    if (id >= 4294967294u) {
      (*mm)->Done();
      giveBack();
      return ErrStreamsExhausted;
    }
    if (nextStreamID_.compare_exchange_weak(id, id + 2)) break;
  }
  auto st = std::make_shared<Stream>(self, id, Stream::State::Init, *mm);
  {
    // The stream goes into the table before its SYN is sent, since the ACK can arrive at once and
    // has to find both the stream and its inflight_ entry.
    std::lock_guard lk(streamLock_);
    streams_[id] = st;
    inflight_.insert(id);
  }
  // Wake the queuer when ctx ends while the SYN waits for room.
  auto watch2 = ctx.Done()->OnFire([self] {
    std::lock_guard lk(self->sendMu_);
    self->roomCv_.notify_all();
  });
  Error e = st->sendWindowUpdate(waitLimit{kNoDeadline, nullptr, &ctx});
  if (watch2) ctx.Done()->RemoveCallback(watch2);
  if (e) {
    {
      std::lock_guard lk(synMu_);
      if (synTaken_ > 0) {
        --synTaken_;
        synCv_.notify_one();
      } else {
        logf("[ERR] yamux: aborted stream open without inflight syn semaphore");
      }
    }
    // A stream whose open failed never reaches its caller: take it out of
    // the table (the memory reservation goes with it).
    {
      std::lock_guard lk(streamLock_);
      inflight_.erase(id);
      streams_.erase(id);
    }
    (*mm)->Done();
    return e;
  }
  return st;
}

runtime::Result<StreamPtr> Session::AcceptStream() {
  for (;;) {
    StreamPtr st;
    {
      std::unique_lock lk(acceptMu_);
      acceptCv_.wait(lk, [&] { return !acceptCh_.empty() || IsClosed(); });
      if (acceptCh_.empty()) return shutdownErr();
      st = std::move(acceptCh_.front());
      acceptCh_.pop_front();
    }
    // This update carries the ACK, which frees the opener's slot. If it cannot be sent while the
    // session is still open, the stream is skipped and the next one is tried.
    if (Error e = st->sendWindowUpdate(waitLimit{})) {
      logf(fmt::format("[WARN] error sending window update before accepting: {}", e));
      if (IsClosed()) return shutdownErr();
      continue;
    }
    return st;
  }
}

// Copies header and body into a queued buffer, so the caller may reuse its bytes on return.
// Success means queued, not written to the connection. wait tells what to do when the send loop
// has ended but the shutdown has not begun: wait for its reason, or return at once.
Error Session::sendMsg(const std::array<uint8_t, headerSize>& hdr, std::span<const uint8_t> body,
                       const waitLimit& limit, bool wait) {
  if (IsClosed()) return shutdownErr();
  if (limit.passed()) return ErrTimeout;
  platform::pool::Owned buf(headerSize + body.size());
  std::copy(hdr.begin(), hdr.end(), buf.Span().begin());
  std::copy(body.begin(), body.end(), buf.Span().begin() + headerSize);
  std::unique_lock lk(sendMu_);
  for (;;) {
    if (IsClosed()) {
      lk.unlock();
      return shutdownErr();
    }
    if (sendDoneCh_->Fired()) {
      lk.unlock();
      // Calls from the receive loop pass false: the shutdown waits for that loop, so the loop must
      // not wait for the shutdown.
      if (!wait) return ErrSendLoopDone;
      shutdownCh_->Wait();
      return shutdownErr();
    }
    if (sendCh_.size() < sendQueueSize) {
      sendCh_.push_back(std::move(buf));
      // Ping callers wait on sendCv_ too, so waking only one waiter could miss the send loop.
      sendCv_.notify_all();
      return {};
    }
    if (limit.passed()) return ErrTimeout;
    TimePoint dl = limit.when();
    if (dl == kNoDeadline) {
      roomCv_.wait(lk);
    } else {
      roomCv_.wait_until(lk, dl);
    }
  }
}

void Session::sendLoop() {
  Error err;
  try {
    err = sendLoopInner();
  } catch (const std::exception& ex) {
    std::string text = fmt::format("caught panic: {}\n", ex.what());
    (void)!::fwrite(text.data(), 1, text.size(), stderr);
    err = runtime::Errorf("panic in yamux send loop: {}", ex.what());
  }
  // Has to fire before exitErr below, which waits for this signal.
  sendDoneCh_->Fire();
  {
    std::lock_guard lk(sendMu_);
    roomCv_.notify_all();
  }
  if (!err) return;
  Error chosen;
  {
    std::lock_guard lk(shutdownLock_);
    std::lock_guard ek(shutdownErrMu_);
    // A write often fails because the peer sent a go away and closed. Closing the connection ends
    // the receive loop, and its error is preferred if it is a go away. Setting shutdownErr_ here
    // makes exitErr keep the choice; both locks are released first, as exitErr takes them again.
    if (!shutdownErr_) {
      conn_->Close();
      recvDoneCh_->Wait();
      chosen = As<GoAwayError>(recvErr_) ? recvErr_ : err;
      shutdownErr_ = chosen;
    } else {
      chosen = err;
    }
  }
  exitErr(chosen);
}

Error Session::sendLoopInner() {
  TimePoint lastDeadline{};
  bool haveDeadline = false;
  std::vector<uint8_t> staging;
  std::vector<platform::pool::Owned> frames;
  for (;;) {
    staging.clear();
    frames.clear();
    {
      std::unique_lock lk(sendMu_);
      sendCv_.wait(lk, [&] { return IsClosed() || !pongCh_.empty() || pingCh_ || !sendCh_.empty(); });
      if (IsClosed()) return {};
      // Pongs and pings go before queued frames.
      if (!pongCh_.empty()) {
        auto h = encodeHeader(typePing, flagACK, 0, pongCh_.front());
        pongCh_.pop_front();
        staging.insert(staging.end(), h.begin(), h.end());
      } else if (pingCh_) {
        auto h = encodeHeader(typePing, flagSYN, 0, *pingCh_);
        pingCh_.reset();
        // Tells the waiting Ping that its id was taken. An empty slot alone would not, since Ping
        // also empties it on giving up.
        ++pingsTaken_;
        sendCv_.notify_all();
        staging.insert(staging.end(), h.begin(), h.end());
      }
      // Small frames waiting together leave in one write; a frame alone is
      // written from its own buffer without a copy.
      size_t total = staging.size();
      while (!sendCh_.empty()) {
        auto& f = sendCh_.front();
        // A batch stops before 65536 bytes would be passed: after a 40000-byte frame, one of 30000
        // waits for the next write. A larger frame still goes out when it is first, because total
        // is then 0.
        if (total > 0 && total + f.Len() > 64 * 1024) break;
        total += f.Len();
        frames.push_back(std::move(f));
        sendCh_.pop_front();
        // One queuer per freed slot: only queuers wait on roomCv_, and one
        // that is woken while there is room always takes it, so waking them
        // all would only make them fight for the slot.
        roomCv_.notify_one();
      }
    }
    TimePoint now = Now();
    // Moves the write deadline only when it would otherwise be less than half the timeout away.
    // With 10 s, a deadline set at 0 s still serves a write at 4 s, and a write at 6 s moves it to
    // 16 s.
    if (!haveDeadline || now + config_->ConnectionWriteTimeout / 2 > lastDeadline) {
      lastDeadline = now + config_->ConnectionWriteTimeout;
      haveDeadline = true;
      if (Error e = conn_->SetWriteDeadline(lastDeadline)) return e;
    }
    std::span<const uint8_t> out = staging;
    if (staging.empty() && frames.size() == 1) {
      out = frames[0].Span();
    } else {
      for (auto& f : frames) staging.insert(staging.end(), f.Span().begin(), f.Span().end());
      out = staging;
    }
    IoResult r = conn_->Write(out);
    if (r.err) return r.err.IsTimeout() ? ErrConnectionWriteTimeout : r.err;
  }
}

void Session::recvLoop() {
  Error err;
  try {
    err = recvLoopInner();
  } catch (const std::exception& ex) {
    std::string text = fmt::format("caught panic: {}\n", ex.what());
    (void)!::fwrite(text.data(), 1, text.size(), stderr);
    err = runtime::Errorf("panic in yamux receive loop: {}", ex.what());
  }
  // Stored before the signal, because sendLoop reads recvErr_ after waiting for it.
  recvErr_ = err;
  recvDoneCh_->Fire();
  if (err) exitErr(err);
}

Error Session::recvLoopInner() {
  std::array<uint8_t, headerSize> buf{};
  for (;;) {
    IoResult r = runtime::ReadFull(*reader_, buf);
    if (r.err) {
      // The usual ends of a connection are not worth a line.
      auto* errnoDetail = runtime::As<runtime::ErrnoDetail>(r.err);
      if (!runtime::Is(r.err, ErrEOF) && !r.err.HasKind(runtime::ErrorKind::Closed) &&
          !(errnoDetail && errnoDetail->code == ECONNRESET)) {
        logf(fmt::format("[ERR] yamux: Failed to read header: {}", r.err));
      }
      return r.err;
    }
    // A header of any kind shows that the peer is alive, not just a ping answer.
    extendKeepalive();
    header h = decodeHeader(buf);
    if (h.version != protoVersion) {
      logf(fmt::format("[ERR] yamux: Invalid protocol version: {}", h.version));
      return ErrInvalidVersion;
    }
    if (h.type > typeGoAway) return ErrInvalidMsgType;
    Error e;
    switch (h.type) {
      case typeData:
      case typeWindowUpdate:
        e = handleStreamMessage(h);
        break;
      case typePing:
        handlePing(h);
        break;
      case typeGoAway:
        e = handleGoAway(h);
        break;
    }
    if (e) return e;
  }
}

void Session::sendGoAwayProtoErr() {
  localGoAway_.store(1);
  Error e = sendMsg(encodeHeader(typeGoAway, 0, 0, goAwayProtoErr), {}, waitLimit{}, false);
  if (e && e != ErrSendLoopDone) logf(fmt::format("[WARN] yamux: failed to send go away: {}", e));
}

Error Session::handleStreamMessage(const header& h) {
  // The SYN is handled first, and the same frame is then looked up again, so data or credit that
  // came with it reaches the new stream. If the stream was refused, the lookup finds nothing and
  // the payload is skipped.
  if (h.flags & flagSYN) {
    if (Error e = incomingStream(h.streamID)) return e;
  }
  StreamPtr st;
  {
    std::lock_guard lk(streamLock_);
    if (auto it = streams_.find(h.streamID); it != streams_.end()) st = it->second;
  }
  if (!st) {
    // Skip the payload of an unknown stream so the next header is read at
    // the right place.
    if (h.type == typeData && h.length > 0) {
      platform::pool::Owned sink(std::min<uint32_t>(h.length, 65536));
      uint32_t left = h.length;
      while (left > 0) {
        size_t k = std::min<size_t>(left, sink.Len());
        // A read error is left to the next header read, which ends the receive loop.
        if (runtime::ReadFull(*reader_, sink.Span().first(k)).err) return {};
        left -= static_cast<uint32_t>(k);
      }
    }
    return {};
  }
  if (h.type == typeWindowUpdate) {
    st->incrSendWindow(h.flags, h.length);
    return {};
  }
  if (Error e = st->readData(h.flags, h.length, *reader_)) {
    sendGoAwayProtoErr();
    return e;
  }
  return {};
}

Error Session::incomingStream(uint32_t id) {
  // Ids from the peer must have its parity: a client expects even ones and a server odd ones. A
  // client that receives id 3 is talking to another client.
  if (client_ != (id % 2 == 0)) {
    logf("[ERR] yamux: both endpoints are clients");
    return Error::New("both yamux endpoints are clients");
  }
  auto refuse = [&] { return sendMsg(encodeHeader(typeWindowUpdate, flagRST, id, 0), {}, waitLimit{}, false); };
  if (localGoAway_.load() == 1) return refuse();
  bool full;
  {
    std::lock_guard lk(streamLock_);
    // An id already in the table is let through even at the limit, so that it is reported below as
    // a duplicate and not just reset.
    full = numIncomingStreams_ >= config_->MaxIncomingStreams && !streams_.count(id);
  }
  if (full) {
    // A side that takes no streams (MaxIncomingStreams 0) answers each
    // with a reset before anything is made for it: the frames that follow
    // for that id are skipped, so nothing of theirs is held.
    if (config_->MaxIncomingStreams > 0) logf("[WARN] yamux: MaxIncomingStreams exceeded, forcing stream reset");
    return refuse();
  }
  auto mm = newMemoryManager_();
  if (!mm) return Error::Wrap(mm.error(), "failed to create resource span");
  if (Error e = (*mm)->ReserveMemory(262144, 255)) return e;
  auto st = std::make_shared<Stream>(shared_from_this(), id, Stream::State::SYNReceived, *mm);
  bool refused = false;
  {
    std::lock_guard lk(streamLock_);
    if (streams_.count(id)) {
      logf("[ERR] yamux: duplicate stream declared");
      localGoAway_.store(1);
      (*mm)->Done();
      // Queue the go away outside the lock below.
      refused = true;
    } else if (numIncomingStreams_ < config_->MaxIncomingStreams) {
      ++numIncomingStreams_;
      streams_[id] = st;
      bool queued = false;
      {
        std::lock_guard ak(acceptMu_);
        if (acceptCh_.size() < static_cast<size_t>(config_->AcceptBacklog)) {
          acceptCh_.push_back(st);
          acceptCv_.notify_one();
          queued = true;
        }
      }
      if (queued) return {};
      logf("[WARN] yamux: backlog exceeded, forcing stream reset");
      // Also releases the memory and lowers the incoming count, and so undoes the steps above. The
      // plain closeStream would take streamLock_ a second time.
      deleteStreamLocked(id);
    } else {
      logf("[WARN] yamux: MaxIncomingStreams exceeded, forcing stream reset");
      (*mm)->Done();
    }
  }
  if (refused) {
    Error e = sendMsg(encodeHeader(typeGoAway, 0, 0, goAwayProtoErr), {}, waitLimit{}, false);
    if (e && e != ErrSendLoopDone) logf(fmt::format("[WARN] yamux: failed to send go away: {}", e));
    return ErrDuplicateStream;
  }
  // Sent after streamLock_ is released, since queueing can wait for room.
  return refuse();
}

void Session::handlePing(const header& h) {
  if (h.flags & flagSYN) {
    std::lock_guard lk(sendMu_);
    // Answers have their own bounded queue, so the receive loop does not wait for send room. The
    // length is echoed because it holds the id that the asking side compares.
    if (pongCh_.size() < static_cast<size_t>(config_->PingBacklog)) {
      pongCh_.push_back(h.length);
      sendCv_.notify_all();
    } else {
      logf("[WARN] yamux: dropped ping reply");
    }
    return;
  }
  std::lock_guard lk(pingLock_);
  // An answer that comes after its ping timed out has another id, or no active ping, and is
  // ignored.
  if (activePing_ && activePing_->id == h.length) activePing_->pingResponse->Fire();
}

// Each code gives an error, so a go away of any kind ends the receive loop and with it the
// session.
Error Session::handleGoAway(const header& h) {
  switch (h.length) {
    case goAwayNormal:
      return ErrRemoteGoAway;
    case goAwayProtoErr:
      logf("[ERR] yamux: received protocol error go away");
      break;
    case goAwayInternalErr:
      logf("[ERR] yamux: received internal error go away");
      break;
    default:
      logf(fmt::format("[ERR] yamux: received go away with error code: {}", h.length));
  }
  return NewGoAwayError(h.length, true);
}

void Session::establishStream(uint32_t id) {
  {
    std::lock_guard lk(streamLock_);
    if (inflight_.erase(id) == 0)
      logf("[ERR] yamux: established stream without inflight SYN (no tracking entry)");
  }
  std::lock_guard lk(synMu_);
  if (synTaken_ > 0) {
    --synTaken_;
    synCv_.notify_one();
  } else {
    logf("[ERR] yamux: established stream without inflight SYN (didn't have semaphore)");
  }
}

void Session::closeStream(uint32_t id) {
  std::lock_guard lk(streamLock_);
  // The stream closed before its ACK came, so its open slot is returned here. Taking it out of
  // inflight_ keeps the slot from being returned again by a second close.
  if (inflight_.erase(id)) {
    std::lock_guard sk(synMu_);
    if (synTaken_ > 0) {
      --synTaken_;
      synCv_.notify_one();
    } else {
      logf("[ERR] yamux: SYN tracking out of sync");
    }
  }
  deleteStreamLocked(id);
}

void Session::deleteStreamLocked(uint32_t id) {
  auto it = streams_.find(id);
  // Both halves can lead to cleanup; a second call finds nothing and does not release the memory
  // twice.
  if (it == streams_.end()) return;
  // True for streams the peer opened: even ids on a client, odd ones on a server.
  if (client_ == (id % 2 == 0)) {
    if (numIncomingStreams_ == 0) {
      logf("[ERR] yamux: numIncomingStreams underflow");
      numIncomingStreams_ = 4294967295u;
    } else {
      --numIncomingStreams_;
    }
  }
  it->second->memorySpan_->Done();
  streams_.erase(it);
}

Error Session::Close() {
  exitErr(ErrSessionShutdown);
  return {};
}

// The first caller does the work and holds shutdownLock_ throughout, so a later caller returns
// only after the session is torn down. The receive and send loops must fire their own done signals
// before they call this, or the waits below would not end.
void Session::exitErr(const Error& err) {
  std::lock_guard lk(shutdownLock_);
  if (shutdown_) return;
  shutdown_ = true;
  {
    std::lock_guard ek(shutdownErrMu_);
    if (!shutdownErr_) shutdownErr_ = err;
  }
  // The order matters: the signal makes waiters see the session closed, the wake gets them to
  // look, and closing the connection frees loops blocked in it. Only then can both loops be waited
  // for.
  shutdownCh_->Fire();
  wakeAll();
  conn_->Close();
  sendDoneCh_->Wait();
  recvDoneCh_->Wait();
  // A go away reaches the streams unchanged. Other reasons are joined with ErrStreamReset, so a
  // keep-alive failure reads "stream reset: connection closed: keepalive timeout" and matches both
  // errors.
  Error streamErr = As<GoAwayError>(err)
                        ? err
                        : Error::WithCause(fmt::format("{}: connection closed: {}", ErrStreamReset, err),
                                           runtime::Join({ErrStreamReset, err}));
  std::unordered_map<uint32_t, StreamPtr> streams;
  {
    std::lock_guard sl(streamLock_);
    for (auto& [id, st] : streams_) {
      st->forceClose(streamErr);
      st->memorySpan_->Done();
    }
    // Streams hold the session and the table holds the streams; emptying it breaks that cycle.
    streams.swap(streams_);
  }
  std::deque<StreamPtr> pending;
  {
    std::lock_guard ak(acceptMu_);
    pending.swap(acceptCh_);
  }
}

// One ping is on its way at a time. A caller that finds one active waits for it and shares its
// result.
runtime::Result<runtime::Duration> Session::Ping() {
  std::shared_ptr<ping> p;
  {
    std::unique_lock lk(pingLock_);
    if (activePing_) {
      auto active = activePing_;
      lk.unlock();
      active->done->Wait();
      if (active->err) return active->err;
      return active->duration;
    }
    p = std::make_shared<ping>();
    p->id = pingID_++;
    activePing_ = p;
  }
  auto finish = [&](runtime::Duration d, const Error& e) -> runtime::Result<runtime::Duration> {
    p->duration = d;
    p->err = e;
    {
      std::lock_guard lk(pingLock_);
      // Cleared before done fires, so that a caller arriving after the result starts a new ping.
      activePing_.reset();
    }
    p->done->Fire();
    if (e) return e;
    return d;
  };
  // Hand the id to the send task.
  {
    TimePoint dl = runtime::DeadlineAfter(config_->ConnectionWriteTimeout);
    std::unique_lock lk(sendMu_);
    sendCv_.wait_until(lk, dl, [&] { return !pingCh_ || IsClosed(); });
    if (IsClosed()) {
      lk.unlock();
      return finish({}, shutdownErr());
    }
    if (pingCh_) return finish({}, ErrTimeout);
    pingCh_ = p->id;
    uint64_t ticket = pingsTaken_ + 1;
    sendCv_.notify_all();
    sendCv_.wait_until(lk, dl, [&] { return pingsTaken_ >= ticket || IsClosed(); });
    if (pingsTaken_ < ticket) {
      // The send loop did not take the id in time; it is withdrawn so that the slot is free for
      // the next ping.
      pingCh_.reset();
      bool closed = IsClosed();
      lk.unlock();
      return finish({}, closed ? shutdownErr() : ErrTimeout);
    }
  }
  // Timing starts once the send loop has taken the ping, so the wait for it does not count as
  // round trip.
  TimePoint start = Now();
  runtime::SignalPtr sigs[] = {p->pingResponse, shutdownCh_};
  int which = runtime::WaitAny(sigs, runtime::DeadlineAfter(config_->ConnectionWriteTimeout));
  if (which == 0) return finish(Now() - start, {});
  if (which == 1) return finish({}, shutdownErr());
  return finish({}, ErrTimeout);
}

void Session::measureRTT() {
  for (;;) {
    auto d = Ping();
    if (d) {
      int64_t sample = std::chrono::duration_cast<std::chrono::nanoseconds>(*d).count();
      int64_t prev = 0;
      // The first sample is stored as it is, since rtt_ is still 0. Later ones are averaged with
      // the old value: 40 ms followed by 20 ms gives 30 ms. A failed ping leaves the value alone.
      if (!rtt_.compare_exchange_strong(prev, sample)) {
        rtt_.store(prev / 2 + sample / 2);
      }
    }
    if (shutdownCh_->Wait(runtime::DeadlineAfter(config_->MeasureRTTInterval))) return;
  }
}

void Session::extendKeepalive() {
  // Relaxed is enough, because the time stands alone and no other data is read on the strength of
  // it.
  quietSince_.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
}

void Session::keepalive() {
  for (;;) {
    // With an interval of 30 s and a frame 20 s after the last activity, the task wakes at 30 s,
    // sees the newer time and sleeps on until 50 s. Only a full silent interval leads to a ping.
    TimePoint due = TimePoint(runtime::Duration(quietSince_.load(std::memory_order_relaxed))) +
                    config_->KeepAliveInterval;
    if (shutdownCh_->Wait(due)) return;
    // Something arrived meanwhile: the silence starts again from there.
    if (Now() < TimePoint(runtime::Duration(quietSince_.load(std::memory_order_relaxed))) +
                    config_->KeepAliveInterval) {
      continue;
    }
    auto r = Ping();
    if (!r) {
      logf(fmt::format("[ERR] yamux: keepalive failed: {}", r.error()));
      exitErr(ErrKeepAliveTimeout);
      return;
    }
    // The next check is a whole interval after this one ended.
    extendKeepalive();
  }
}

}  // namespace zantor::protocol::yamux
