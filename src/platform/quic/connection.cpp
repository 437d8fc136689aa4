#include "platform/quic/connection.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/net/batch.h"
#include "runtime/task.h"

namespace zantor::platform::quic {

namespace {

// A read deadline that has passed, which wakes a read blocked in the socket.
// Not the zero time point: several packet connections take that as "no
// deadline", as callers that clear a deadline with a default value expect.
constexpr runtime::TimePoint kPassedDeadline = runtime::TimePoint{} + runtime::Duration(1);

// A batch read takes up to kReadBatch datagrams of up to kSlotSize bytes
// each: this side announces 1,452 bytes as the most it takes, and a longer
// datagram is dropped as cut.
constexpr size_t kReadBatch = 32;
constexpr size_t kSlotSize = 2048;
// Room for the largest UDP datagram where datagrams come one at a time: a
// peer may send more than the size this side announced, and a cut datagram
// would only be dropped later.
constexpr size_t kReadBuffer = 65536;

}  // namespace

// The state of the thread that drives the connection, kept from turn to
// turn: its buffers, the handlers' work, and the socket's read deadline as
// it last set it.
struct Connection::Turn {
  SendBatch out;
  HandlerWork work;
  std::optional<runtime::TimePoint> set;
  runtime::TimePoint deadline = runtime::kNoDeadline;
  bool closed = false;
  // Left uninitialised: only the bytes a datagram fills are touched.
  std::unique_ptr<uint8_t[]> buf;
  std::vector<net::BatchPacketConn::Message> msgs;

  explicit Turn(bool batch) {
    size_t slots = batch ? kReadBatch : 1, size = batch ? kSlotSize : kReadBuffer;
    buf.reset(new uint8_t[slots * size]);
    msgs.resize(slots);
    for (size_t i = 0; i < slots; i++) msgs[i].buf = std::span<uint8_t>(buf.get() + i * size, size);
  }
};

Connection::Connection(net::PacketConnPtr pc, net::AddrPort remote, Config cfg)
    : core_(std::move(cfg), remote), pc_(std::move(pc)), remote_(remote) {
  batch_ = dynamic_cast<net::BatchPacketConn*>(pc_.get());
  auto [cctx, cancel] = runtime::WithCancel(runtime::Background());
  ctx_ = cctx;
  cancel_ = cancel;
}

Connection::~Connection() = default;

runtime::Result<std::shared_ptr<Connection>> Connection::Dial(const runtime::Context& ctx, net::PacketConnPtr pc,
                                                              net::AddrPort remote, Config cfg) {
  std::shared_ptr<Connection> c(new Connection(pc, remote, std::move(cfg)));
  if (auto err = c->Start(ctx)) {
    c->owner_ = kOwnerAbandoned;
    c->handover_->Fire();
    pc->Close();
    c->cancel_();
    c->WaitTasks();
    return err;
  }
  return c;
}

runtime::Result<std::shared_ptr<Connection>> Connection::EstablishedForTesting(net::PacketConnPtr pc,
                                                                               net::AddrPort remote,
                                                                               Config cfg,
                                                                               TestingSetup setup) {
  std::shared_ptr<Connection> c(new Connection(pc, remote, std::move(cfg)));
  runtime::Error err;
  {
    std::lock_guard lk(c->mu_);
    err = c->core_.StartEstablished(std::move(setup), runtime::Now());
  }
  if (!err) err = c->StartTasks();
  if (err) {
    c->owner_ = kOwnerAbandoned;
    c->handover_->Fire();
    pc->Close();
    c->cancel_();
    return err;
  }
  c->handover_->Fire();
  return c;
}

runtime::Error Connection::Start(const runtime::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (auto err = core_.Start(runtime::Now())) return err;
  }
  // The dialing thread runs the connection until it is ready: no hand-over
  // between threads lies on the handshake's path. The owner task, started
  // meanwhile, takes over once it is.
  if (auto err = RunUntilReady(ctx)) return err;
  if (!tasksStarted_) {
    if (auto err = StartTasks()) {
      {
        std::lock_guard lk(mu_);
        core_.Close(err, true, false, uint64_t(TransportErrorCode::InternalError), "");
      }
      SendCloseDatagram();
      return err;
    }
  }
  handover_->Fire();
  return {};
}

runtime::Error Connection::StartTasks() {
  auto self = shared_from_this();
  if (auto err = runtime::Go([self] {
        self->handover_->Wait();
        self->ownerThread_ = std::this_thread::get_id();
        int waiting = kOwnerWaiting;
        if (self->owner_.compare_exchange_strong(waiting, kOwnerRunning)) self->OwnerLoop();
        self->ownerDone_->Fire();
      })) {
    return err;
  }
  tasksStarted_ = true;
  return {};
}

runtime::Error Connection::RunUntilReady(const runtime::Context& ctx) {
  // A context that ends wakes the read below through its deadline; the
  // flag keeps a late callback from touching the socket once this phase
  // is over (the owner task reads it from then on).
  struct Waker {
    std::mutex mu;
    bool over = false;
  };
  auto waker = std::make_shared<Waker>();
  auto ctxDone = ctx.Done();
  auto id = ctxDone->OnFire([waker, pc = pc_] {
    std::lock_guard g(waker->mu);
    if (!waker->over) pc->SetReadDeadline(kPassedDeadline);
  });
  Turn t(batch_ != nullptr);
  for (;;) {
    SendTurn(t);
    if (t.closed) break;
    {
      std::lock_guard lk(mu_);
      if (core_.Ready()) break;
    }
    if (ctxDone->Fired()) break;
    // The first flight is out: the owner task's thread starts while the
    // server answers.
    if (!tasksStarted_) {
      if (auto err = StartTasks()) {
        std::lock_guard lk(mu_);
        core_.Close(err, true, false, uint64_t(TransportErrorCode::InternalError), "");
        continue;  // the next turn sends the close
      }
    }
    ReceiveTurn(t);
  }
  ctxDone->RemoveCallback(id);
  {
    std::lock_guard g(waker->mu);
    waker->over = true;
  }
  pc_->SetReadDeadline(runtime::kNoDeadline);
  runtime::Error err;
  {
    std::lock_guard lk(mu_);
    if (core_.Closed() && !core_.HandshakeComplete()) return core_.Err();
    if (!core_.Ready()) {
      err = ctx.Err();
      core_.Close(err, true, true, 0, "");
    } else if (core_.Closed()) {
      return core_.Err();
    }
  }
  if (err) SendCloseDatagram();
  return err;
}

// The owner task sleeps in its socket's read: a read deadline in the past
// ends that read at once. The flag saves the call while a wake-up is still
// pending, and tells the owner that a deadline of its own may have
// replaced this one.
void Connection::Wake() {
  if (!wakePending_.exchange(true)) pc_->SetReadDeadline(kPassedDeadline);
}

void Connection::WaitTasks() {
  // A dial that failed before its task started leaves nothing to wait for.
  if (!tasksStarted_ || ownerThread_.load() == std::this_thread::get_id()) return;
  // An owner task that has not begun its loop never will: it ends without
  // touching anything but this connection, so nothing is left to wait for.
  // A dial closed at once does not wait for that thread to be scheduled.
  int waiting = kOwnerWaiting;
  if (owner_.compare_exchange_strong(waiting, kOwnerAbandoned) || waiting == kOwnerAbandoned) return;
  runtime::TimePoint until = runtime::Now() + std::chrono::seconds(5);
  ownerDone_->Wait(until);
}

void Connection::OwnerLoop() {
  Turn t(batch_ != nullptr);
  for (;;) {
    SendTurn(t);
    if (t.closed) break;
    ReceiveTurn(t);
  }
  FinishClose();
}

void Connection::SendTurn(Turn& t) {
  t.out.Clear();
  net::Addr to;
  Bytes closing;
  ConnectionCore::Events ev;
  {
    std::lock_guard lk(mu_);
    // Cleared under mu_: whatever a caller changed before its Wake is seen
    // by the Send below.
    if (wakePending_.exchange(false)) t.set.reset();
    runtime::TimePoint now = runtime::Now();
    core_.Send(now, t.out);
    if (t.out.Count() > 0 && unheardSince_ == runtime::kNoDeadline && !core_.Flushed()) unheardSince_ = now;
    t.deadline = core_.NextTimeout();
    ev = core_.TakeEvents();
    TakeHandlerWork(t.work);
    to = net::Addr::Udp(remote_);
    t.closed = core_.Closed();
    if (t.closed) closing = core_.TakeCloseDatagram();
  }
  Write(t.out, to);
  if (!closing.empty()) {
    std::lock_guard w(writeMu_);
    (void)pc_->WriteTo(closing, to);
  }
  // Waiters wake once per turn, with the lock free for them.
  if (ev.streams || (flushing_.load() > 0 && t.out.Count() > 0)) cv_.notify_all();
  if (ev.queues) queueCv_.notify_all();
  // What a handler changes (a stream it closed, say) wakes the next read,
  // so the turn after this one sends it.
  RunHandlers(t.work);
}

bool Connection::ReceiveTurn(Turn& t) {
  // Due already (a full batch with more to send, a timer): no read to
  // wait in.
  runtime::TimePoint now = runtime::Now();
  bool woken = wakePending_.load() || t.deadline <= now;
  if (!woken) {
    // Only a deadline earlier than the one set (or the set one, passed)
    // needs setting: a deadline that comes too early costs a turn, while
    // setting it on every turn costs a wake-up of the socket each time.
    if (!t.set || t.deadline < *t.set || *t.set <= now) {
      pc_->SetReadDeadline(t.deadline);
      t.set = t.deadline;
    }
    // A Wake since the flag was cleared may have set its deadline before
    // ours replaced it: then there is no read to wait in.
    woken = wakePending_.load();
  }
  size_t n = 0;
  runtime::Error err;
  if (!woken) {
    if (batch_) {
      auto r = batch_->ReadBatch(t.msgs);
      if (r) {
        n = *r;
      } else {
        err = r.error();
      }
    } else {
      auto r = pc_->ReadFrom(t.msgs[0].buf);
      if (r.err) {
        err = r.err;
      } else {
        t.msgs[0].n = r.n;
        t.msgs[0].truncated = false;
        n = 1;
      }
    }
  }
  std::lock_guard lk(mu_);
  now = runtime::Now();
  core_.Stats().wakeups++;
  if (n > 0) unheardSince_ = runtime::kNoDeadline;
  if (err && !err.IsTimeout()) {
    core_.Close(runtime::Is(err, runtime::ErrClosed) ? runtime::Error::New("quic: the socket was closed")
                                                      : runtime::Error::Wrap(err, "quic: the socket failed"),
                false, false, 0, "");
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    if (t.msgs[i].truncated) {
      core_.Stats().packetsDropped++;
      continue;
    }
    core_.Receive(t.msgs[i].buf.first(t.msgs[i].n), now);
  }
  return !core_.Closed();
}

void Connection::Write(const SendBatch& b, const net::Addr& to) {
  size_t count = b.Count();
  if (count == 0) return;
  runtime::Error err;
  size_t failed = 0;
  {
    std::lock_guard w(writeMu_);
    if (batch_) {
      ByteView views[SendBatch::kMaxDatagrams];
      for (size_t i = 0; i < count; i++) views[i] = b.Datagram(i);
      size_t done = 0;
      while (done < count) {
        auto r = batch_->WriteBatch(std::span<const ByteView>(views + done, count - done), to);
        done += r.sent;
        if (!r.err) break;
        err = r.err;
        failed++;
        if (runtime::Is(r.err, runtime::ErrClosed)) break;
        done++;  // that one is lost; the rest still go
      }
    } else {
      for (size_t i = 0; i < count; i++) {
        auto r = pc_->WriteTo(b.Datagram(i), to);
        if (!r.err) continue;
        err = r.err;
        failed++;
        if (runtime::Is(r.err, runtime::ErrClosed)) break;
      }
    }
  }
  // A datagram the socket refused is as good as lost: loss recovery sends
  // its frames again. The socket's end comes with the next read.
  if (err) {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < failed; i++) core_.OnWriteError(err);
    writeFailed_ = true;
  } else if (writeFailed_.exchange(false)) {
    std::lock_guard lk(mu_);
    core_.OnWriteOk();
  }
}

void Connection::SendCloseDatagram() {
  Bytes closing;
  net::Addr to;
  // Taken and written under writeMu_, which the socket's close takes too:
  // once taken, the datagram goes out before the socket can close.
  std::lock_guard w(writeMu_);
  {
    std::lock_guard lk(mu_);
    closing = core_.TakeCloseDatagram();
    to = net::Addr::Udp(remote_);
  }
  if (closing.empty()) return;
  (void)pc_->WriteTo(closing, to);
}

void Connection::AfterCall(std::unique_lock<std::mutex>&) {
  auto ev = core_.TakeEvents();
  if (ev.send) Wake();
  if (ev.streams) cv_.notify_all();
  if (ev.queues) queueCv_.notify_all();
}

void Connection::FinishClose() {
  {
    // Not under a closing caller's write of its close datagram.
    std::lock_guard w(writeMu_);
    pc_->Close();
  }
  if (cancel_) cancel_();
  // The handlers (and what they hold) go with the connection's task, not
  // with the last owner of the connection: outside the lock, since a
  // stream they kept closes on the way.
  std::function<void(const StreamPtr&)> onStream;
  std::function<void(Bytes)> onDatagram;
  std::lock_guard lk(mu_);
  onStream.swap(uniHandler_);
  onDatagram.swap(datagramHandler_);
  cv_.notify_all();
  queueCv_.notify_all();
}

StreamPtr Connection::NewStream(uint64_t id) { return StreamPtr(new Stream(shared_from_this(), id)); }

void Connection::SetUniStreamHandler(std::function<void(const StreamPtr&)> fn) {
  std::lock_guard lk(mu_);
  uniHandler_ = std::move(fn);
  core_.HandleUniStreams();
  Wake();
}

void Connection::SetDatagramHandler(std::function<void(Bytes)> fn) {
  std::lock_guard lk(mu_);
  datagramHandler_ = std::move(fn);
  core_.HandleDatagrams();
  Wake();
}

void Connection::TakeHandlerWork(HandlerWork& w) {
  for (uint64_t id : core_.TakeUniNews()) {
    if (!core_.StreamExists(id)) {
      handedUni_.erase(id);
      continue;
    }
    auto [h, first] = handedUni_.try_emplace(id);
    StreamPtr s = h->second.lock();
    // Let go by the handler: closed, and nothing more to hand over.
    if (!s && !first) continue;
    if (!s) {
      s = NewStream(id);
      h->second = s;
    }
    w.streams.push_back(std::move(s));
  }
  // Streams the core has forgotten leave the map now and then, so a long
  // connection does not keep one entry per stream the server ever opened.
  if (handedUni_.size() > 2 * core_.TrackedStreams() + 32) {
    std::erase_if(handedUni_, [&](const auto& kv) { return !core_.StreamExists(kv.first); });
  }
  if (datagramHandler_) w.datagrams = core_.TakeDatagrams();
  if (!w.streams.empty()) w.onStream = uniHandler_;
  if (!w.datagrams.empty()) w.onDatagram = datagramHandler_;
}

void Connection::RunHandlers(HandlerWork& w) {
  for (const auto& s : w.streams) w.onStream(s);
  for (auto& d : w.datagrams) w.onDatagram(std::move(d));
  // A stream the handler did not keep closes here, outside the lock.
  w = HandlerWork{};
}

runtime::Error Connection::CloseWithError(uint64_t code, std::string_view reason) {
  return CloseAfterFlush(code, reason, runtime::kNoDeadline, runtime::Background());
}

runtime::Error Connection::CloseWithError(uint64_t code, std::string_view reason,
                                          runtime::TimePoint flushBy) {
  return CloseAfterFlush(code, reason, flushBy, runtime::Background());
}

runtime::Error Connection::CloseWithError(uint64_t code, std::string_view reason,
                                          const runtime::Context& ctx) {
  return CloseAfterFlush(code, reason, runtime::kNoDeadline, ctx);
}

runtime::Error Connection::CloseAfterFlush(uint64_t code, std::string_view reason, runtime::TimePoint flushBy,
                                           const runtime::Context& ctx) {
  {
    // The caller's context ending (a cancel as well as its deadline) ends
    // the wait for the flush below. Made and detached outside the lock,
    // which its wake-up takes.
    const runtime::SignalPtr& done = ctx.Done();
    runtime::CvWaker ended(done, mu_, cv_);
    std::unique_lock lk(mu_);
    // Closed already (by the peer, a failure or another caller): its task
    // may still be on its way out, and the caller gets it ended all the
    // same.
    if (core_.Closed()) {
      lk.unlock();
      ended.Detach();
      return AwaitClosed();
    }
    // The owner task sends what is queued and takes the acknowledgements,
    // waking cv_ on each turn; from that task itself nothing would move.
    bool onOwner = ownerThread_.load() == std::this_thread::get_id();
    // A peer that has let a probe timeout pass in silence while our bytes
    // awaited it will not acknowledge them in the next two either.
    bool unanswered = flushBy == runtime::kNoDeadline && unheardSince_ != runtime::kNoDeadline &&
                      runtime::Now() - unheardSince_ > core_.RTT().PTO(true);
    if (!onOwner && tasksStarted_ && !core_.Flushed() && !done->Fired() && !unanswered) {
      // A caller's deadline is the bound it chose; without one, about two
      // probe timeouts. Capping a given deadline too would cut off a slow
      // peer's last acknowledgements well before the caller gives up. The
      // caller's context bounds both: past its end nobody waits for the
      // flush.
      runtime::TimePoint until = flushBy;
      if (until == runtime::kNoDeadline) {
        until = runtime::Now() + std::clamp<runtime::Duration>(2 * core_.RTT().PTO(true), std::chrono::milliseconds(20),
                                                               kCloseFlushLimit);
      }
      until = std::min(until, ctx.Deadline());
      flushing_++;
      Wake();
      runtime::detail::WaitUntil(cv_, lk, until,
                                 [&] { return core_.Closed() || core_.Flushed() || done->Fired(); });
      flushing_--;
    }
    lk.unlock();
    ended.Detach();
  }
  // writeMu_ before the close: the owner task sees the close as soon as the
  // lock below is free, and closes the socket on its way out, which waits
  // for writeMu_. The close datagram this takes is written first.
  std::unique_lock w(writeMu_);
  Bytes closing;
  net::Addr to;
  {
    std::unique_lock lk(mu_);
    if (core_.Closed()) {
      lk.unlock();
      w.unlock();
      WaitTasks();
      return {};
    }
    auto d = std::make_shared<ApplicationErrorDetail>();
    d->code = code;
    d->reason = std::string(reason);
    core_.Close(runtime::Error::WithDetail(fmt::format("quic: Application error {:#x} (local)", code), d), true,
                true, code, std::string(reason));
    closing = core_.TakeCloseDatagram();
    to = net::Addr::Udp(remote_);
    AfterCall(lk);
  }
  if (!closing.empty()) (void)pc_->WriteTo(closing, to);
  // Ends at once: the socket closes here too so that a caller sees it
  // closed on return, and the connection's task is done.
  pc_->Close();
  w.unlock();
  if (cancel_) cancel_();
  WaitTasks();
  return {};
}

runtime::Error Connection::AwaitClosed() {
  // Another caller closing it holds writeMu_ until its close datagram is
  // out: a caller that closes the socket after this returns (or drops the
  // last hold on it) does not cut that off.
  { std::lock_guard w(writeMu_); }
  WaitTasks();
  return {};
}

runtime::Error Connection::WaitHandshake(const runtime::Context& ctx) {
  runtime::CvWaker waker(ctx.Done(), mu_, cv_);
  std::unique_lock lk(mu_);
  while (!core_.HandshakeComplete() && !core_.Closed() && !ctx.Done()->Fired()) cv_.wait(lk);
  lk.unlock();
  waker.Detach();
  lk.lock();
  if (core_.HandshakeComplete()) return {};
  if (core_.Closed()) return core_.Err();
  return ctx.Err();
}

runtime::Error Connection::Err() const {
  std::lock_guard lk(mu_);
  return core_.Closed() ? core_.Err() : runtime::Error{};
}

utls::ConnectionState Connection::TLSState() const { return core_.TLSState(); }

runtime::Result<Bytes> Connection::ExportKeyingMaterial(std::string_view label, ByteView context, size_t len) {
  std::lock_guard lk(mu_);
  return core_.ExportKeyingMaterial(label, context, len);
}

net::Addr Connection::LocalAddr() const { return pc_->LocalAddr(); }

net::Addr Connection::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return net::Addr::Udp(remote_);
}

void Connection::SetRemoteAddr(net::AddrPort addr) {
  std::lock_guard lk(mu_);
  remote_ = addr;
}

void Connection::SetCongestionControl(SendAlgorithmPtr cc) {
  if (!cc) return;
  std::lock_guard lk(mu_);
  core_.SetCongestionControl(std::move(cc));
}

Connection::Stats Connection::GetStats() const {
  std::lock_guard lk(mu_);
  return core_.Stats();
}

size_t Connection::TrackedStreams() const {
  std::lock_guard lk(mu_);
  return core_.TrackedStreams();
}

bool Connection::StreamDataPending() const {
  std::lock_guard lk(mu_);
  return core_.StreamDataPending();
}

uint64_t Connection::MaxDatagramPayload() const {
  std::lock_guard lk(mu_);
  return core_.MaxDatagramPayload();
}

runtime::Error Connection::SendDatagram(ByteView payload) {
  std::unique_lock lk(mu_);
  runtime::Error err = core_.QueueDatagram(payload);
  AfterCall(lk);
  return err;
}

runtime::Result<Bytes> Connection::ReceiveDatagram(const runtime::Context& ctx) {
  runtime::CvWaker waker(ctx.Done(), mu_, queueCv_);
  std::unique_lock lk(mu_);
  std::optional<Bytes> d;
  while (!(d = core_.TakeDatagram()) && !core_.Closed() && !ctx.Done()->Fired()) queueCv_.wait(lk);
  lk.unlock();
  waker.Detach();
  if (d) return std::move(*d);
  lk.lock();
  if (core_.Closed()) return core_.Err();
  return ctx.Err();
}

runtime::Result<StreamPtr> Connection::OpenStream() {
  std::lock_guard lk(mu_);
  auto id = core_.OpenStream(true);
  if (!id) return id.error();
  return NewStream(*id);
}

runtime::Result<StreamPtr> Connection::OpenStreamSync(const runtime::Context& ctx) {
  // A MAX_STREAMS frame wakes cv_.
  runtime::CvWaker waker(ctx.Done(), mu_, cv_);
  std::unique_lock lk(mu_);
  while (!core_.Closed() && !ctx.Done()->Fired() && !core_.CanOpenStream(true)) cv_.wait(lk);
  lk.unlock();
  waker.Detach();
  lk.lock();
  if (core_.Closed()) return core_.Err();
  if (core_.CanOpenStream(true)) {
    auto id = core_.OpenStream(true);
    if (!id) return id.error();
    return NewStream(*id);
  }
  return ctx.Err();
}

runtime::Result<StreamPtr> Connection::OpenUniStream() {
  std::lock_guard lk(mu_);
  auto id = core_.OpenStream(false);
  if (!id) return id.error();
  return NewStream(*id);
}

runtime::Result<StreamPtr> Connection::AcceptStream(const runtime::Context& ctx) { return accept(ctx, true); }

runtime::Result<StreamPtr> Connection::AcceptUniStream(const runtime::Context& ctx) { return accept(ctx, false); }

// Waits for a stream the peer opened until the connection or ctx ends.
runtime::Result<StreamPtr> Connection::accept(const runtime::Context& ctx, bool bidi) {
  runtime::CvWaker waker(ctx.Done(), mu_, queueCv_);
  std::unique_lock lk(mu_);
  std::optional<uint64_t> id;
  while (!(id = core_.TakeAccepted(bidi)) && !core_.Closed() && !ctx.Done()->Fired()) queueCv_.wait(lk);
  lk.unlock();
  waker.Detach();
  lk.lock();
  if (id) return NewStream(*id);
  if (core_.Closed()) return core_.Err();
  return ctx.Err();
}

// Streams.

Stream::Stream(std::shared_ptr<Connection> c, uint64_t id) : conn_(std::move(c)), id_(id) {}

Stream::~Stream() { Close(); }

net::IoResult Stream::Read(std::span<uint8_t> p) {
  auto& c = *conn_;
  std::unique_lock lk(c.mu_);
  for (;;) {
    auto r = c.core_.StreamRead(id_, p);
    if (!r.wait) {
      c.AfterCall(lk);
      return {r.n, r.err};
    }
    if (runtime::Now() >= readDeadline_) return {0, runtime::ErrDeadlineExceeded};
    if (readDeadline_ == runtime::kNoDeadline) {
      c.cv_.wait(lk);
    } else {
      c.cv_.wait_until(lk, readDeadline_);
    }
  }
}

net::IoResult Stream::ReadAvailable(std::span<uint8_t> p) {
  auto& c = *conn_;
  std::unique_lock lk(c.mu_);
  auto r = c.core_.StreamRead(id_, p);
  c.AfterCall(lk);
  return {r.n, r.err};
}

net::IoResult Stream::Write(std::span<const uint8_t> p) {
  auto& c = *conn_;
  std::unique_lock lk(c.mu_);
  size_t done = 0;
  while (done < p.size()) {
    auto r = c.core_.StreamWrite(id_, p.subspan(done));
    done += r.n;
    if (r.err) {
      c.AfterCall(lk);
      return {done, r.err};
    }
    if (!r.wait) continue;
    // The buffer is full: what is in it goes out while this waits.
    c.AfterCall(lk);
    if (runtime::Now() >= writeDeadline_) return {done, runtime::ErrDeadlineExceeded};
    if (writeDeadline_ == runtime::kNoDeadline) {
      c.cv_.wait(lk);
    } else {
      c.cv_.wait_until(lk, writeDeadline_);
    }
  }
  c.AfterCall(lk);
  return {done, {}};
}

runtime::Error Stream::CloseWrite() {
  auto& c = *conn_;
  std::unique_lock lk(c.mu_);
  c.core_.StreamCloseWrite(id_);
  c.AfterCall(lk);
  return {};
}

runtime::Error Stream::Close() {
  if (!conn_) return {};
  auto& c = *conn_;
  std::unique_lock lk(c.mu_);
  c.core_.StreamClose(id_);
  c.AfterCall(lk);
  return {};
}

runtime::Error Stream::CancelWrite(uint64_t code) {
  auto& c = *conn_;
  std::unique_lock lk(c.mu_);
  c.core_.StreamCancelWrite(id_, code);
  c.AfterCall(lk);
  return {};
}

runtime::Error Stream::CancelRead(uint64_t code) {
  auto& c = *conn_;
  std::unique_lock lk(c.mu_);
  c.core_.StreamCancelRead(id_, code);
  c.AfterCall(lk);
  return {};
}

net::Addr Stream::LocalAddr() const { return conn_->LocalAddr(); }
net::Addr Stream::RemoteAddr() const { return conn_->RemoteAddr(); }

runtime::Error Stream::SetReadDeadline(runtime::TimePoint t) {
  auto& c = *conn_;
  std::lock_guard lk(c.mu_);
  readDeadline_ = t;
  c.cv_.notify_all();
  return {};
}

runtime::Error Stream::SetWriteDeadline(runtime::TimePoint t) {
  auto& c = *conn_;
  std::lock_guard lk(c.mu_);
  writeDeadline_ = t;
  c.cv_.notify_all();
  return {};
}

}  // namespace zantor::platform::quic
