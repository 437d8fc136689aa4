#include "platform/quic/connection.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "platform/crypto/compare.h"
#include "platform/quic/newreno.h"
#include "platform/quic/packet.h"
#include "runtime/task.h"
#include "runtime/errorf.h"

namespace zantor::platform::quic {

namespace {

// A read deadline that has passed, which wakes a read blocked in the socket.
// Not the zero time point: several packet connections take that as "no
// deadline", as callers that clear a deadline with a default value expect.
constexpr runtime::TimePoint kPassedDeadline = runtime::TimePoint{} + runtime::Duration(1);

constexpr size_t kMaxUndecryptable = 16;
constexpr size_t kMaxDatagramsQueued = 128;
constexpr size_t kMaxDatagramsPerTurn = 1024;
constexpr size_t kMaxControlFrames = 64;
constexpr size_t kCryptoWindow = 64 * 1024;
constexpr size_t kStreamWriteBuffer = 1 << 20;
// Room for the largest UDP datagram: a peer may send more than the size
// this side announced, and a cut datagram would only be dropped later.
constexpr size_t kReadBuffer = 65536;
constexpr runtime::Duration kOurMaxAckDelay = std::chrono::milliseconds(25);
constexpr uint64_t kOurAckDelayExponent = 3;

Space SpaceOf(PacketType t) {
  switch (t) {
    case PacketType::Initial: return Space::Initial;
    case PacketType::Handshake: return Space::Handshake;
    default: return Space::Application;
  }
}

Space SpaceOf(utls::Level l) {
  switch (l) {
    case utls::Level::Initial: return Space::Initial;
    case utls::Level::Handshake: return Space::Handshake;
    default: return Space::Application;
  }
}

bool IsLocal(uint64_t id) { return (id & 1) == 0; }
bool IsBidi(uint64_t id) { return (id & 2) == 0; }

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), int(n));
  return b;
}

runtime::Error StreamError(uint64_t id, uint64_t code, bool remote) {
  auto d = std::make_shared<StreamErrorDetail>();
  d->streamId = id;
  d->code = code;
  d->remote = remote;
  return runtime::Error::WithDetail(
      fmt::format("stream {} canceled by {} with error code {}", id, remote ? "remote" : "local", code), d);
}

}  // namespace

bool IsIdleTimeout(const runtime::Error& err) {
  auto* d = runtime::As<ConnectionEndDetail>(err);
  return d && d->kind == ConnectionEndDetail::IdleTimeout;
}

bool IsStatelessReset(const runtime::Error& err) {
  auto* d = runtime::As<ConnectionEndDetail>(err);
  return d && d->kind == ConnectionEndDetail::StatelessReset;
}

struct Connection::LevelState {
  std::optional<PacketProtection> read, write;
  RecvBuffer cryptoIn;
  SendBuffer cryptoOut;
  ReceivedPacketTracker acks;
  bool dropped = false;
  LevelState(bool immediate, SegmentBudget* budget)
      : cryptoIn(kCryptoWindow, TransportErrorCode::CryptoBufferExceeded, budget), acks(immediate) {}
};

struct Connection::StreamState {
  uint64_t id;
  bool canRead, canWrite;
  RecvBuffer in;
  SendBuffer out;
  uint64_t peerMax = 0;    // what we may send
  uint64_t window = 0;     // our receive window
  uint64_t advertised = 0; // the limit we told the peer
  bool sendMaxStreamData = false;
  runtime::TimePoint readDeadline = runtime::kNoDeadline, writeDeadline = runtime::kNoDeadline;
  runtime::Error readErr, writeErr;
  bool resetPending = false, resetSent = false, resetAcked = false;
  uint64_t resetCode = 0;
  bool stopPending = false;
  uint64_t stopCode = 0;
  bool userClosed = false;
  // Listed in uniNews_ (a stream handed to the handler).
  bool news = false;
  StreamState(uint64_t i, bool r, bool w, uint64_t win, SegmentBudget* budget)
      : id(i),
        canRead(r),
        canWrite(w),
        in(win, TransportErrorCode::FlowControlError, budget),
        window(win),
        advertised(win) {}
};

struct Connection::SentFrames {
  struct Crypto {
    Space s;
    uint64_t off;
    size_t len;
  };
  struct StreamRef {
    uint64_t id;
    uint64_t off;
    size_t len;
    bool fin;
  };
  std::vector<Crypto> crypto;
  std::vector<StreamRef> streams;
  std::vector<uint64_t> maxStreamData, resets, stops;
  bool maxData = false, maxStreamsBidi = false, maxStreamsUni = false;
};

Connection::Connection(net::PacketConnPtr pc, net::AddrPort remote, Config cfg)
    : cfg_(std::move(cfg)),
      pc_(std::move(pc)),
      remote_(remote),
      cc_(std::make_unique<NewReno>()),
      recovery_(cc_.get(), &rtt_),
      maxIncomingBidi_(cfg_.maxIncomingStreams),
      maxIncomingUni_(cfg_.maxIncomingUniStreams),
      maxData_(cfg_.connectionReceiveWindow) {
  cfg_.initialPacketSize = std::clamp<size_t>(cfg_.initialPacketSize, 1200, 1452);
  cc_->SetRTTStatsProvider(&rtt_);
  cc_->SetMaxDatagramSize(cfg_.initialPacketSize);
  levels_[0] = std::make_unique<LevelState>(true, &segments_);
  levels_[1] = std::make_unique<LevelState>(true, &segments_);
  levels_[2] = std::make_unique<LevelState>(false, &segments_);
}

Connection::~Connection() = default;

runtime::Result<std::shared_ptr<Connection>> Connection::Dial(const runtime::Context& ctx, net::PacketConnPtr pc,
                                                              net::AddrPort remote, Config cfg) {
  std::shared_ptr<Connection> c(new Connection(pc, remote, std::move(cfg)));
  if (auto err = c->Start(ctx)) {
    c->owner_ = kOwnerAbandoned;
    c->handover_->Fire();
    pc->Close();
    c->WaitTasks();
    return err;
  }
  return c;
}

runtime::Result<std::shared_ptr<Connection>> Connection::EstablishedForTesting(net::PacketConnPtr pc,
                                                                               net::AddrPort remote, Config cfg,
                                                                               TestingSetup setup) {
  std::shared_ptr<Connection> c(new Connection(pc, remote, std::move(cfg)));
  auto [cctx, cancel] = runtime::WithCancel(runtime::Background());
  c->ctx_ = cctx;
  c->cancel_ = cancel;
  c->scid_ = setup.clientCid;
  c->dcid_ = setup.serverCid;
  c->originalDcid_ = c->dcid_;
  auto w = PacketProtection::FromSecret(Suite::Aes128GcmSha256, setup.clientSecret);
  auto r = PacketProtection::FromSecret(Suite::Aes128GcmSha256, setup.serverSecret);
  if (!w) return w.error();
  if (!r) return r.error();
  {
    std::lock_guard lk(c->mu_);
    c->appWrite_.emplace(std::move(*w));
    c->appRead_[0].emplace(std::move(*r));
    c->appWriteSecret_ = setup.clientSecret;
    c->appReadSecret_ = setup.serverSecret;
    c->DropSpace(Space::Initial);
    c->DropSpace(Space::Handshake);
    c->peer_ = std::move(setup.server);
    c->havePeerParams_ = true;
    c->handshakeComplete_ = c->handshakeConfirmed_ = true;
    c->recovery_.SetPeerCompletedAddressValidation();
    c->recovery_.SetHandshakeConfirmed();
    c->peerMaxData_ = c->peer_.initialMaxData;
    c->peerMaxBidi_ = c->peer_.initialMaxStreamsBidi;
    c->peerMaxUni_ = c->peer_.initialMaxStreamsUni;
    c->rtt_.SetMaxAckDelay(c->peer_.maxAckDelay);
    c->recovery_.SetAckDelayExponent(c->peer_.ackDelayExponent);
    c->cc_->SetMaxDatagramSize(std::min<uint64_t>(c->cfg_.initialPacketSize, c->peer_.maxUdpPayloadSize));
    runtime::TimePoint now = runtime::Now();
    c->lastReceived_ = now;
    c->handshakeDeadline_ = now + c->cfg_.handshakeTimeout;
  }
  if (auto err = c->StartTasks()) {
    c->owner_ = kOwnerAbandoned;
    c->handover_->Fire();
    pc->Close();
    return err;
  }
  c->handover_->Fire();
  return c;
}

runtime::Error Connection::Start(const runtime::Context& ctx) {
  auto [cctx, cancel] = runtime::WithCancel(runtime::Background());
  ctx_ = cctx;
  cancel_ = cancel;
  dcid_ = RandomBytes(8);
  scid_ = RandomBytes(8);
  originalDcid_ = dcid_;
  {
    auto secrets = DeriveInitialSecrets(dcid_);
    if (!secrets) return secrets.error();
    auto w = PacketProtection::FromSecret(Suite::Aes128GcmSha256, secrets->client);
    auto r = PacketProtection::FromSecret(Suite::Aes128GcmSha256, secrets->server);
    if (!w) return w.error();
    if (!r) return r.error();
    levels_[0]->write.emplace(std::move(*w));
    levels_[0]->read.emplace(std::move(*r));
  }

  utls::Config tc = cfg_.tls;
  // The handshake runs inside this connection's own calls (Start, then the
  // owner task), always with mu_ held: its output goes straight into the
  // CRYPTO streams and its secrets into the packet protection.
  tc.quic = utls::QuicTransport{[this](utls::Level l, ByteView data) -> runtime::Error {
    levels_[size_t(SpaceOf(l))]->cryptoOut.Write(data);
    return {};
  }};
  tc.onSecret = [this](utls::Level l, bool write, const utls::CipherSuite& suite, ByteView secret) {
    InstallSecret(l, write, suite.id, secret);
  };
  tc.maxVersion = 0x0304;
  tc.minVersion = 0x0304;
  tc.enableEarlyData = cfg_.enable0RTT;
  tls_ = std::make_unique<utls::ClientHandshake>(std::move(tc), cfg_.helloId, nullptr, remote_.String());
  if (auto err = tls_->BuildHandshakeState()) return err;
  TransportParameters ours;
  ours.maxIdleTimeout = cfg_.idleTimeout;
  ours.maxUdpPayloadSize = 1452;
  ours.initialMaxData = cfg_.connectionReceiveWindow;
  ours.initialMaxStreamDataBidiLocal = cfg_.streamReceiveWindow;
  ours.initialMaxStreamDataBidiRemote = cfg_.streamReceiveWindow;
  ours.initialMaxStreamDataUni = cfg_.streamReceiveWindow;
  ours.initialMaxStreamsBidi = cfg_.maxIncomingStreams;
  ours.initialMaxStreamsUni = cfg_.maxIncomingUniStreams;
  ours.initialSourceConnectionId = scid_;
  ours.activeConnectionIdLimit = 2;
  if (cfg_.enableDatagrams) ours.maxDatagramFrameSize = cfg_.maxDatagramFrameSize;
  auto& exts = tls_->Hello().extensions;
  exts.erase(std::remove_if(exts.begin(), exts.end(), [](const utls::Extension& e) { return e.type == 57; }),
             exts.end());
  // pre_shared_key stays the last extension (RFC 8446 section 4.2.11), or
  // a server refuses the resumed hello.
  auto tpAt = std::find_if(exts.begin(), exts.end(), [](const utls::Extension& e) { return e.type == 41; });
  exts.insert(tpAt, utls::Extension::Raw(57, EncodeClientTransportParameters(ours)));
  if (auto err = tls_->BuildHandshakeState()) return err;
  if (auto sess = tls_->EarlyDataSession()) {
    // 0-RTT runs within the limits of the ticket's connection (RFC 9000
    // section 7.4.1); a ticket without readable ones goes without 0-RTT.
    auto remembered = DecodeServerTransportParameters(sess->quicTransportParameters);
    if (remembered) {
      zeroRtt_ = true;
      peer_.initialMaxData = remembered->initialMaxData;
      peer_.initialMaxStreamDataBidiLocal = remembered->initialMaxStreamDataBidiLocal;
      peer_.initialMaxStreamDataBidiRemote = remembered->initialMaxStreamDataBidiRemote;
      peer_.initialMaxStreamDataUni = remembered->initialMaxStreamDataUni;
      peer_.initialMaxStreamsBidi = remembered->initialMaxStreamsBidi;
      peer_.initialMaxStreamsUni = remembered->initialMaxStreamsUni;
      peerMaxData_ = peer_.initialMaxData;
      peerMaxBidi_ = peer_.initialMaxStreamsBidi;
      peerMaxUni_ = peer_.initialMaxStreamsUni;
    }
  }

  runtime::TimePoint now = runtime::Now();
  handshakeDeadline_ = now + cfg_.handshakeTimeout;
  lastReceived_ = now;
  {
    std::lock_guard lk(mu_);
    if (auto err = tls_->Start()) {
      CloseLocked(runtime::Error::Wrap(err, "quic: handshake"), false, false, 0, "");
      return closeErr_;
    }
  }
  // The dialing thread runs the connection until it is ready: no hand-over
  // between threads lies on the handshake's path. The owner task, started
  // meanwhile, takes over once it is.
  if (auto err = RunUntilReady(ctx)) return err;
  if (!tasksStarted_) {
    if (auto err = StartTasks()) {
      std::lock_guard lk(mu_);
      CloseLocked(err, true, false, uint64_t(TransportErrorCode::InternalError), "");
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

bool Connection::Ready() const { return handshakeComplete_ || (zeroRtt_ && zeroRttWrite_); }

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
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadBuffer]);
  for (;;) {
    runtime::TimePoint deadline;
    {
      std::lock_guard lk(mu_);
      if (closed_) break;
      SendPending(runtime::Now());
      if (Ready()) break;
      deadline = NextTimer();
    }
    if (ctxDone->Fired()) break;
    // The first flight is out: the owner task's thread starts while the
    // server answers.
    if (!tasksStarted_) {
      if (auto err = StartTasks()) {
        std::lock_guard lk(mu_);
        CloseLocked(err, true, false, uint64_t(TransportErrorCode::InternalError), "");
        break;
      }
    }
    pc_->SetReadDeadline(deadline);
    // A context that ended before the deadline was set is seen here.
    if (ctxDone->Fired()) break;
    auto r = pc_->ReadFrom(std::span<uint8_t>(buf.get(), kReadBuffer));
    std::lock_guard lk(mu_);
    runtime::TimePoint now = runtime::Now();
    stats_.wakeups++;
    if (r.err && !r.err.IsTimeout()) {
      CloseLocked(runtime::Error::Wrap(r.err, "quic: the socket failed"), false, false, 0, "");
      break;
    }
    if (!r.err && r.n > 0) HandleDatagram(std::span<uint8_t>(buf.get(), r.n), now);
    AfterReceive(now);
  }
  ctxDone->RemoveCallback(id);
  {
    std::lock_guard g(waker->mu);
    waker->over = true;
  }
  pc_->SetReadDeadline(runtime::kNoDeadline);
  std::lock_guard lk(mu_);
  if (closed_ && !handshakeComplete_) return closeErr_;
  if (!Ready()) {
    runtime::Error err = ctx.Err();
    CloseLocked(err, true, true, 0, "");
    return err;
  }
  if (closed_) return closeErr_;
  return {};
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
  // Left uninitialised: only the bytes a datagram fills are touched.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadBuffer]);
  // The socket's read deadline as this loop last set it (a Wake moves it).
  std::optional<runtime::TimePoint> set;
  HandlerWork work;
  for (;;) {
    runtime::TimePoint deadline;
    {
      std::lock_guard lk(mu_);
      if (closed_) break;
      // Cleared under mu_: whatever a caller changed before its Wake is
      // seen by the SendPending below.
      if (wakePending_.exchange(false)) set.reset();
      SendPending(runtime::Now());
      deadline = NextTimer();
      cv_.notify_all();
      TakeHandlerWork(work);
    }
    // What a handler changes (a stream it closed, say) wakes this loop,
    // so the read below is skipped and the next turn sends it.
    RunHandlers(work);
    if (set != deadline) {
      pc_->SetReadDeadline(deadline);
      set = deadline;
    }
    // A Wake since the flag was cleared may have set its deadline before
    // ours replaced it: then there is no read to wait in.
    bool woken = wakePending_.load();
    net::PacketResult r;
    if (!woken) r = pc_->ReadFrom(std::span<uint8_t>(buf.get(), kReadBuffer));
    std::lock_guard lk(mu_);
    runtime::TimePoint now = runtime::Now();
    stats_.wakeups++;
    if (!woken && r.err && !r.err.IsTimeout()) {
      CloseLocked(runtime::Is(r.err, runtime::ErrClosed) ? runtime::Error::New("quic: the socket was closed")
                                                          : runtime::Error::Wrap(r.err, "quic: the socket failed"),
                  false, false, 0, "");
      break;
    }
    if (!woken && !r.err && r.n > 0) HandleDatagram(std::span<uint8_t>(buf.get(), r.n), now);
    AfterReceive(now);
    if (closed_) break;
  }
  FinishClose();
}

void Connection::AfterReceive(runtime::TimePoint now) {
  // New keys may open packets that came too early, whose CRYPTO data may
  // bring the next keys.
  for (;;) {
    DriveHandshake();
    if (!newKeys_ || closed_) break;
    newKeys_ = false;
    std::deque<Bytes> again;
    again.swap(undecryptable_);
    for (auto& p : again) HandleDatagram(p, now);
  }
  if (!closed_) OnTimers(now);
  cv_.notify_all();
}

void Connection::FinishClose() {
  pc_->Close();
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

runtime::TimePoint Connection::NextTimer() const {
  runtime::TimePoint t = recovery_.Deadline();
  // An ACK owed in a space without write keys yet (the handshake has not
  // derived them) cannot go out: its deadline would only bring the loop
  // straight back, again and again, until the keys arrive, and their
  // arrival comes with a datagram that wakes the loop anyway.
  for (Space s : {Space::Initial, Space::Handshake, Space::Application}) {
    const auto& l = *levels_[size_t(s)];
    bool canWrite = s == Space::Application ? (appWrite_.has_value() && handshakeComplete_) : l.write.has_value();
    if (!l.dropped && canWrite) t = std::min(t, l.acks.AckDeadline());
  }
  if (!handshakeComplete_) t = std::min(t, handshakeDeadline_);
  runtime::Duration idle = cfg_.idleTimeout;
  if (havePeerParams_ && peer_.maxIdleTimeout > runtime::Duration::zero()) idle = std::min(idle, peer_.maxIdleTimeout);
  idle = std::max(idle, 3 * rtt_.PTO(true));
  t = std::min(t, lastReceived_ + idle);
  if (cfg_.keepAlive > runtime::Duration::zero() && handshakeComplete_) {
    t = std::min(t, std::max(lastReceived_, lastAckElicitingSent_) + cfg_.keepAlive);
  }
  // The pacer's time matters only when it held a packet back; with nothing
  // held (or the congestion window full) it stays in the past until the
  // next send and would make the loop spin.
  if (pacingHeld_) {
    runtime::TimePoint pace = cc_->TimeUntilSend(recovery_.BytesInFlight());
    if (pace != runtime::TimePoint{}) t = std::min(t, pace);
  }
  return t;
}

void Connection::OnTimers(runtime::TimePoint now) {
  if (!handshakeComplete_ && now >= handshakeDeadline_) {
    CloseLocked(runtime::Error::WithDetail("quic: handshake did not complete in time",
                                           std::make_shared<ConnectionEndDetail>(ConnectionEndDetail::HandshakeTimeout),
                                           {}, runtime::Kinds(runtime::ErrorKind::Timeout)),
                false, false, 0, "");
    return;
  }
  runtime::Duration idle = cfg_.idleTimeout;
  if (havePeerParams_ && peer_.maxIdleTimeout > runtime::Duration::zero()) idle = std::min(idle, peer_.maxIdleTimeout);
  idle = std::max(idle, 3 * rtt_.PTO(true));
  if (now >= lastReceived_ + idle) {
    CloseLocked(runtime::Error::WithDetail("quic: timeout: no recent network activity",
                                           std::make_shared<ConnectionEndDetail>(ConnectionEndDetail::IdleTimeout), {},
                                           runtime::Kinds(runtime::ErrorKind::Timeout)),
                false, false, 0, "");
    return;
  }
  if (cfg_.keepAlive > runtime::Duration::zero() && handshakeComplete_ &&
      now >= std::max(lastReceived_, lastAckElicitingSent_) + cfg_.keepAlive) {
    pingPending_[2] = true;
  }
  if (recovery_.Deadline() <= now) {
    auto r = recovery_.OnTimeout(now);
    if (!r) {
      CloseLocked(r.error(), true, false, uint64_t(TransportErrorCode::InternalError), "internal error");
      return;
    }
    for (const auto& p : r->lost) OnLost(p);
    if (r->probes > 0) {
      probesPending_ = r->probes;
      probeSpace_ = r->probeSpace;
    }
  }
}

void Connection::DriveHandshake() {
  if (closed_ || !tls_) return;
  if (tls_->Done()) {
    // Post-handshake CRYPTO data: session tickets. A malformed ticket
    // costs only the resumption.
    auto& app = *levels_[2];
    if (app.cryptoIn.Readable() > 0) {
      Bytes tickets(app.cryptoIn.Readable());
      app.cryptoIn.Read(tickets);
      app.cryptoIn.SetLimit(app.cryptoIn.ReadOffset() + kCryptoWindow);
      (void)tls_->HandleQuicPostHandshake(tickets);
    }
    return;
  }
  // Each level's bytes in turn: handling one may move the handshake to the
  // next level, whose bytes may already be here.
  while (!closed_ && !tls_->Done()) {
    auto& lvl = *levels_[size_t(SpaceOf(tls_->ReadLevel()))];
    if (lvl.cryptoIn.Readable() == 0) return;
    Bytes in(lvl.cryptoIn.Readable());
    lvl.cryptoIn.Read(in);
    lvl.cryptoIn.SetLimit(lvl.cryptoIn.ReadOffset() + kCryptoWindow);
    if (auto err = tls_->AddQuicData(in)) {
      // RFC 9001 section 4.8: a TLS alert becomes the CRYPTO_ERROR of its
      // code; without one, a handshake_failure.
      uint8_t alert = tls_->FailureAlert();
      CloseLocked(runtime::Error::Wrap(err, "quic: handshake"), true, false,
                  uint64_t(TransportErrorCode::CryptoErrorBase) + (alert ? alert : 0x28), "handshake failed");
      return;
    }
    if (tls_->Done()) OnHandshakeDone();
  }
}

void Connection::OnHandshakeDone() {
  auto state = tls_->State();
  auto params = DecodeServerTransportParameters(state.quicTransportParameters);
  runtime::Error perr = params ? runtime::Error{} : params.error();
  if (!perr && (!params->originalDestinationConnectionId || *params->originalDestinationConnectionId != originalDcid_ ||
                !params->initialSourceConnectionId || *params->initialSourceConnectionId != dcid_ ||
                (retried_ != params->retrySourceConnectionId.has_value()))) {
    perr = TransportError(TransportErrorCode::TransportParameterError, "connection IDs do not match");
  }
  if (perr) {
    auto* d = runtime::As<TransportErrorDetail>(perr);
    CloseLocked(perr, true, false, d ? uint64_t(d->code) : 0x08, "transport parameters");
    return;
  }
  peer_ = std::move(*params);
  havePeerParams_ = true;
  handshakeComplete_ = true;
  if (zeroRtt_) {
    FinishZeroRtt(state.earlyDataAccepted);
  } else {
    peerMaxData_ = peer_.initialMaxData;
    peerMaxBidi_ = peer_.initialMaxStreamsBidi;
    peerMaxUni_ = peer_.initialMaxStreamsUni;
  }
  rtt_.SetMaxAckDelay(peer_.maxAckDelay);
  recovery_.SetAckDelayExponent(peer_.ackDelayExponent);
  if (peer_.statelessResetToken) statelessResetToken_ = *peer_.statelessResetToken;
  size_t mds = std::min<uint64_t>(cfg_.initialPacketSize, peer_.maxUdpPayloadSize);
  cc_->SetMaxDatagramSize(mds);
  cv_.notify_all();
}

void Connection::InstallSecret(utls::Level l, bool write, uint16_t suiteId, ByteView secret) {
  Suite s = Suite(suiteId);
  if (s != Suite::Aes128GcmSha256 && s != Suite::Aes256GcmSha384 && s != Suite::ChaCha20Poly1305Sha256) {
    CloseLocked(runtime::Error::New("quic: the TLS cipher suite is not usable with QUIC"), true, false, 0x0a, "");
    return;
  }
  auto p = PacketProtection::FromSecret(s, secret);
  if (!p) {
    CloseLocked(p.error(), true, false, uint64_t(TransportErrorCode::InternalError), "");
    return;
  }
  Space sp = SpaceOf(l);
  if (l == utls::Level::EarlyData) {
    if (write && zeroRtt_ && !handshakeComplete_) {
      zeroRttWrite_.emplace(std::move(*p));
      cv_.notify_all();
      Wake();
    }
    return;
  }
  if (sp == Space::Application) {
    appSuite_ = s;
    if (write) {
      appWrite_.emplace(std::move(*p));
      appWriteSecret_.assign(secret.begin(), secret.end());
    } else {
      appRead_[0].emplace(std::move(*p));
      appReadSecret_.assign(secret.begin(), secret.end());
    }
  } else if (write) {
    levels_[size_t(sp)]->write.emplace(std::move(*p));
  } else {
    levels_[size_t(sp)]->read.emplace(std::move(*p));
  }
  // The owner task, which made the handshake derive these, looks at
  // undecryptable packets again before it waits.
  newKeys_ = true;
}

void Connection::FinishZeroRtt(bool accepted) {
  zeroRttWrite_.reset();
  // Limits from the ticket's connection hold until the new ones are known;
  // a server that took the early data may only have raised them.
  auto raise = [accepted](uint64_t& have, uint64_t now) { have = accepted ? std::max(have, now) : now; };
  raise(peerMaxData_, peer_.initialMaxData);
  raise(peerMaxBidi_, peer_.initialMaxStreamsBidi);
  raise(peerMaxUni_, peer_.initialMaxStreamsUni);
  for (auto& [id, st] : streams_) {
    if (IsLocal(id)) raise(st->peerMax, PeerStreamWindow(id));
  }
  if (accepted) return;
  // Rejected: the server dropped every 0-RTT packet, so what they carried
  // goes again under 1-RTT keys (RFC 9001 section 4.6.2), without counting
  // as loss for the congestion controller.
  for (auto& p : recovery_.TakeAll(Space::Application)) {
    OnLost(p);
    stats_.packetsLost--;
  }
}

void Connection::DropSpace(Space s) {
  auto& lvl = *levels_[size_t(s)];
  if (lvl.dropped) return;
  lvl.dropped = true;
  lvl.read.reset();
  lvl.write.reset();
  recovery_.DropSpace(s);
}

void Connection::HandleDatagram(std::span<uint8_t> d, runtime::TimePoint now) {
  std::span<uint8_t> rest(d);
  bool first = true;
  while (!rest.empty() && !closed_) {
    auto h = ParseHeader(rest, scid_.size());
    if (!h) {
      stats_.packetsDropped++;
      return;
    }
    // Coalesced packets after the first must share its destination ID.
    if (!first && !std::equal(h->dcid.begin(), h->dcid.end(), scid_.begin(), scid_.end())) return;
    first = false;
    std::span<uint8_t> pkt = rest.first(h->packetLen);
    rest = rest.subspan(h->packetLen);
    if (!std::equal(h->dcid.begin(), h->dcid.end(), scid_.begin(), scid_.end())) {
      stats_.packetsDropped++;
      continue;
    }
    bool retry = false;
    if (auto err = HandlePacket(pkt, *h, now, retry)) {
      auto* td = runtime::As<TransportErrorDetail>(err);
      CloseLocked(err, true, false, td ? uint64_t(td->code) : uint64_t(TransportErrorCode::ProtocolViolation),
                  err.Text());
      return;
    }
    if (retry) {
      // Keys are missing for this packet: keep the rest of the datagram
      // for when they arrive.
      if (undecryptable_.size() < kMaxUndecryptable) {
        undecryptable_.emplace_back(pkt.begin(), rest.end());
      }
      return;
    }
  }
}

runtime::Error Connection::HandleRetry(std::span<uint8_t> pkt, const PacketHeader& h) {
  // Only one Retry, only before anything else came from the server.
  if (retried_ || stats_.packetsReceived > 0 || h.token.empty()) return {};
  auto tag = RetryIntegrityTag(originalDcid_, ByteView(pkt).first(pkt.size() - 16));
  if (!tag || !std::equal(tag->begin(), tag->end(), h.retryTag.begin(), h.retryTag.end())) return {};
  retried_ = true;
  token_.assign(h.token.begin(), h.token.end());
  dcid_.assign(h.scid.begin(), h.scid.end());
  auto secrets = DeriveInitialSecrets(dcid_);
  if (!secrets) return secrets.error();
  auto w = PacketProtection::FromSecret(Suite::Aes128GcmSha256, secrets->client);
  auto r = PacketProtection::FromSecret(Suite::Aes128GcmSha256, secrets->server);
  if (!w) return w.error();
  if (!r) return r.error();
  auto& lvl = *levels_[0];
  lvl.write.emplace(std::move(*w));
  lvl.read.emplace(std::move(*r));
  // Everything sent in Initial packets goes again, under the new keys.
  lvl.cryptoOut.OnLost(0, size_t(lvl.cryptoOut.SentEnd()), false);
  recovery_.DropSpace(Space::Initial);
  recovery_ = LossDetection(cc_.get(), &rtt_);
  return {};
}

runtime::Error Connection::HandlePacket(std::span<uint8_t> pkt, const PacketHeader& h, runtime::TimePoint now,
                                        bool& retry) {
  switch (h.type) {
    case PacketType::VersionNegotiation: {
      if (stats_.packetsReceived > 0 || retried_) return {};
      if (!std::equal(h.scid.begin(), h.scid.end(), dcid_.begin(), dcid_.end())) return {};
      if (std::find(h.versions.begin(), h.versions.end(), kVersion1) != h.versions.end()) return {};
      std::string offered;
      for (uint32_t v : h.versions) offered += fmt::format("{}{:#010x}", offered.empty() ? "" : " ", v);
      CloseLocked(runtime::Errorf("quic: no compatible QUIC version (the server offers {})", offered), false, false, 0,
                  "");
      return {};
    }
    case PacketType::Retry: return HandleRetry(pkt, h);
    case PacketType::ZeroRTT: return {};
    default: break;
  }
  Space s = SpaceOf(h.type);
  auto& lvl = *levels_[size_t(s)];
  if (lvl.dropped) return {};
  PacketProtection* keys = s == Space::Application ? (appRead_[0] ? &*appRead_[0] : nullptr)
                                                   : (lvl.read ? &*lvl.read : nullptr);
  if (!keys) {
    retry = true;
    return {};
  }
  PacketNumber largest = lvl.acks.Largest();
  size_t pnLen = 0;
  Bytes copy;
  if (s == Space::Application) copy.assign(pkt.begin(), pkt.end());
  if (keys->RemoveHeaderProtection(pkt, h.pnOffset, pnLen)) {
    stats_.packetsDropped++;
    return {};
  }
  PacketProtection::Opened op{};
  bool openedOk = false;
  if (s == Space::Application && bool(pkt[0] & 0x04) != bool(keyPhase_)) {
    // The peer moved to the next key phase: derive it and try.
    auto nextSecret = NextTrafficSecret(appSuite_, appReadSecret_);
    if (nextSecret) {
      auto next = keys->WithSecret(*nextSecret);
      if (next) {
        auto r = next->OpenPayload(pkt, h.pnOffset, pnLen, largest);
        if (r) {
          op = *r;
          openedOk = true;
          auto nextWrite = NextTrafficSecret(appSuite_, appWriteSecret_);
          if (nextWrite && appWrite_) {
            auto nw = appWrite_->WithSecret(*nextWrite);
            if (nw) {
              appWrite_.emplace(std::move(*nw));
              appWriteSecret_ = std::move(*nextWrite);
            }
          }
          appRead_[0].emplace(std::move(*next));
          appReadSecret_ = std::move(*nextSecret);
          keyPhase_ ^= 1;
        }
      }
    }
  } else {
    auto r = keys->OpenPayload(pkt, h.pnOffset, pnLen, largest);
    if (r) {
      op = *r;
      openedOk = true;
    }
  }
  if (!openedOk) {
    // A short packet we cannot open may be a stateless reset.
    if (s == Space::Application && statelessResetToken_.size() == 16 && copy.size() >= 21 &&
        crypto::ConstantTimeEqual(std::span(copy).last(16), std::span(statelessResetToken_).first(16))) {
      CloseLocked(runtime::Error::WithDetail("quic: the server reset the connection (stateless reset)",
                                             std::make_shared<ConnectionEndDetail>(ConnectionEndDetail::StatelessReset)),
                  false, false, 0, "");
      return {};
    }
    stats_.packetsDropped++;
    return {};
  }
  uint8_t reserved = IsLongHeader(op.firstByte) ? (op.firstByte & 0x0c) : (op.firstByte & 0x18);
  if (reserved != 0) return TransportError(TransportErrorCode::ProtocolViolation, "reserved header bits set");
  if (lvl.acks.IsDuplicate(op.pn)) return {};
  if (op.payload.empty()) return TransportError(TransportErrorCode::ProtocolViolation, "packet without frames");
  stats_.packetsReceived++;
  if (s == Space::Initial && stats_.packetsReceived == 1 && h.type == PacketType::Initial) {
    dcid_.assign(h.scid.begin(), h.scid.end());
  }
  if (s == Space::Handshake) recovery_.SetPeerCompletedAddressValidation();
  bool eliciting = false;
  if (auto err = HandleFrames(s, op.payload, now, eliciting)) return err;
  lvl.acks.OnPacket(op.pn, eliciting, now, kOurMaxAckDelay);
  lastReceived_ = now;
  return {};
}

runtime::Error Connection::HandleFrames(Space s, ByteView payload, runtime::TimePoint now, bool& ackEliciting) {
  static const PacketType kTypes[] = {PacketType::Initial, PacketType::Handshake, PacketType::OneRTT};
  Reader r(payload);
  while (!r.Empty() && !closed_) {
    auto f = ParseFrame(r, kTypes[size_t(s)]);
    if (!f) return f.error();
    if (f->AckEliciting()) ackEliciting = true;
    switch (f->type) {
      case FrameType::Padding:
      case FrameType::Ping:
      case FrameType::NewToken:
      case FrameType::DataBlocked:
      case FrameType::StreamDataBlocked:
      case FrameType::StreamsBlockedBidi:
      case FrameType::StreamsBlockedUni:
      case FrameType::NewConnectionId:
      case FrameType::RetireConnectionId:
      case FrameType::PathResponse:
        break;
      case FrameType::Ack:
      case FrameType::AckEcn: {
        auto res = recovery_.OnAck(s, *f, now);
        if (!res) return res.error();
        for (const auto& p : res->acked) OnAcked(p);
        for (const auto& p : res->lost) OnLost(p);
        if (res->largestAckedInAck != kInvalidPacketNumber) levels_[size_t(s)]->acks.OnAckAcknowledged(res->largestAckedInAck);
        break;
      }
      case FrameType::Crypto: {
        auto& lvl = *levels_[size_t(s)];
        if (auto err = lvl.cryptoIn.Push(f->offset, f->data, false)) return err;
        cv_.notify_all();
        break;
      }
      case FrameType::Stream:
        if (auto err = HandleStreamFrame(*f)) return err;
        break;
      case FrameType::ResetStream:
      case FrameType::StopSending:
      case FrameType::MaxStreamData: {
        runtime::Error err;
        StreamState* st = GetOrOpenPeerStream(f->streamId, err);
        if (err) return err;
        if (!st) break;
        if (f->type == FrameType::ResetStream) {
          if (!st->canRead && !IsBidi(f->streamId)) {
            return TransportError(TransportErrorCode::StreamStateError, "RESET_STREAM on a send-only stream");
          }
          uint64_t before = st->in.HighestOffset();
          if (auto e = st->in.SetFinalSize(f->finalSize)) return e;
          receivedData_ += st->in.HighestOffset() - before;
          if (receivedData_ > maxData_) return TransportError(TransportErrorCode::FlowControlError, "connection data");
          if (!st->readErr) st->readErr = StreamError(st->id, f->errorCode, true);
          NoteUniNews(*st);
        } else {
          if (!IsLocal(f->streamId) && !IsBidi(f->streamId)) {
            return TransportError(TransportErrorCode::StreamStateError, "frame for the send side of a receive-only stream");
          }
          if (f->type == FrameType::StopSending) {
            if (!st->writeErr) st->writeErr = StreamError(st->id, f->errorCode, true);
            if (!st->resetSent) {
              st->resetPending = true;
              st->resetCode = f->errorCode;
            }
          } else {
            st->peerMax = std::max(st->peerMax, f->maximum);
          }
        }
        cv_.notify_all();
        break;
      }
      case FrameType::MaxData: peerMaxData_ = std::max(peerMaxData_, f->maximum); break;
      case FrameType::MaxStreamsBidi: peerMaxBidi_ = std::max(peerMaxBidi_, f->maximum); break;
      case FrameType::MaxStreamsUni: peerMaxUni_ = std::max(peerMaxUni_, f->maximum); break;
      case FrameType::PathChallenge:
        if (controlFrames_.size() < kMaxControlFrames) {
          Bytes b;
          AppendPathResponse(b, f->pathData);
          controlFrames_.push_back(std::move(b));
        }
        break;
      case FrameType::ConnectionCloseTransport:
      case FrameType::ConnectionCloseApplication: {
        std::string reason(f->data.begin(), f->data.end());
        runtime::Error err;
        if (f->type == FrameType::ConnectionCloseApplication) {
          auto d = std::make_shared<ApplicationErrorDetail>();
          d->code = f->errorCode;
          d->remote = true;
          d->reason = reason;
          err = runtime::Error::WithDetail(
              fmt::format("quic: Application error {:#x} (remote){}{}", f->errorCode, reason.empty() ? "" : ": ", reason), d);
        } else {
          err = runtime::Error::WithDetail(
              fmt::format("quic: the peer closed the connection with error {:#x}{}{}", f->errorCode,
                          reason.empty() ? "" : ": ", reason),
              std::make_shared<TransportErrorDetail>(TransportErrorCode(f->errorCode), f->frameType));
        }
        CloseLocked(err, false, false, 0, "");
        return {};
      }
      case FrameType::HandshakeDone:
        if (!handshakeConfirmed_) {
          handshakeConfirmed_ = true;
          recovery_.SetHandshakeConfirmed();
          DropSpace(Space::Handshake);
        }
        break;
      case FrameType::Datagram:
      case FrameType::DatagramWithLength:
        if (!cfg_.enableDatagrams) {
          return TransportError(TransportErrorCode::ProtocolViolation, "DATAGRAM frame not negotiated", f->rawType);
        }
        // With a handler the queue empties on every turn of the owner task.
        if (datagramsIn_.size() < (datagramHandler_ ? kMaxDatagramsPerTurn : kMaxDatagramsQueued)) {
          datagramsIn_.emplace_back(f->data.begin(), f->data.end());
        }
        queueCv_.notify_all();
        break;
      default: break;
    }
  }
  return {};
}

uint64_t Connection::PeerStreamWindow(uint64_t id) const {
  if (!IsBidi(id)) return peer_.initialMaxStreamDataUni;
  return IsLocal(id) ? peer_.initialMaxStreamDataBidiRemote : peer_.initialMaxStreamDataBidiLocal;
}

Connection::StreamState* Connection::GetOrOpenPeerStream(uint64_t id, runtime::Error& err) {
  auto it = streams_.find(id);
  if (it != streams_.end()) return it->second.get();
  if (IsLocal(id)) {
    uint64_t next = IsBidi(id) ? nextBidi_ : nextUni_;
    if (id >= next) err = TransportError(TransportErrorCode::StreamStateError, fmt::format("stream {} not opened", id));
    return nullptr;  // opened and already gone
  }
  bool bidi = IsBidi(id);
  uint64_t count = id / 4 + 1;
  uint64_t& opened = bidi ? openedIncomingBidi_ : openedIncomingUni_;
  uint64_t limit = bidi ? maxIncomingBidi_ : maxIncomingUni_;
  if (count > limit) {
    err = TransportError(TransportErrorCode::StreamLimitError, fmt::format("stream {} past the limit", id));
    return nullptr;
  }
  if (count <= opened) return nullptr;  // opened and already gone
  // Opening a stream opens every lower one of its kind.
  for (uint64_t n = opened; n < count; n++) {
    uint64_t sid = n * 4 + (bidi ? 1 : 3);
    auto st = std::make_unique<StreamState>(sid, true, bidi, cfg_.streamReceiveWindow, &segments_);
    st->peerMax = bidi ? peer_.initialMaxStreamDataBidiLocal : 0;
    // With a handler the stream waits for its first bytes instead.
    if (bidi || !uniHandler_) (bidi ? acceptBidi_ : acceptUni_).push_back(sid);
    streams_.emplace(sid, std::move(st));
  }
  opened = count;
  queueCv_.notify_all();
  return streams_[id].get();
}

runtime::Error Connection::HandleStreamFrame(const Frame& f) {
  runtime::Error err;
  StreamState* st = GetOrOpenPeerStream(f.streamId, err);
  if (err) return err;
  if (!st) return {};
  if (!st->canRead && IsLocal(f.streamId) && !IsBidi(f.streamId)) {
    return TransportError(TransportErrorCode::StreamStateError, "STREAM frame on a send-only stream", f.rawType);
  }
  uint64_t before = st->in.HighestOffset();
  if (auto e = st->in.Push(f.offset, f.data, f.fin)) return e;
  receivedData_ += st->in.HighestOffset() - before;
  if (receivedData_ > maxData_) return TransportError(TransportErrorCode::FlowControlError, "connection window exceeded");
  NoteUniNews(*st);
  cv_.notify_all();
  return {};
}

void Connection::NoteUniNews(StreamState& st) {
  if (!uniHandler_ || IsLocal(st.id) || IsBidi(st.id) || st.news) return;
  st.news = true;
  uniNews_.push_back(st.id);
}

void Connection::SetUniStreamHandler(std::function<void(const StreamPtr&)> fn) {
  std::lock_guard lk(mu_);
  uniHandler_ = std::move(fn);
  for (uint64_t id : acceptUni_) {
    auto it = streams_.find(id);
    if (it != streams_.end()) NoteUniNews(*it->second);
  }
  acceptUni_.clear();
  Wake();
}

void Connection::SetDatagramHandler(std::function<void(Bytes)> fn) {
  std::lock_guard lk(mu_);
  datagramHandler_ = std::move(fn);
  if (!datagramsIn_.empty()) Wake();
}

void Connection::TakeHandlerWork(HandlerWork& w) {
  for (uint64_t id : uniNews_) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    it->second->news = false;
    auto [h, first] = handedUni_.try_emplace(id);
    StreamPtr s = h->second.lock();
    // Let go by the handler: closed, and nothing more to hand over.
    if (!s && !first) continue;
    if (!s) {
      s = StreamPtr(new Stream(shared_from_this(), id, true, false));
      h->second = s;
    }
    w.streams.push_back(std::move(s));
  }
  uniNews_.clear();
  if (datagramHandler_ && !datagramsIn_.empty()) w.datagrams.swap(datagramsIn_);
  if (!w.streams.empty()) w.onStream = uniHandler_;
  if (!w.datagrams.empty()) w.onDatagram = datagramHandler_;
}

void Connection::RunHandlers(HandlerWork& w) {
  for (const auto& s : w.streams) w.onStream(s);
  for (auto& d : w.datagrams) w.onDatagram(std::move(d));
  // A stream the handler did not keep closes here, outside the lock.
  w = HandlerWork{};
}

void Connection::MaybeForget(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& st = *it->second;
  bool readDone = !st.canRead || st.in.Finished() || st.readErr;
  bool writeDone = !st.canWrite || st.resetAcked || st.out.AllAcked();
  if (st.userClosed && readDone && writeDone && !st.resetPending && !st.stopPending && !st.sendMaxStreamData) {
    streams_.erase(it);
    handedUni_.erase(id);
  }
}

bool Connection::StreamDataPending() const {
  std::lock_guard lk(mu_);
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& kv) {
    return kv.second->canWrite && !kv.second->resetSent && kv.second->out.HasPending(~uint64_t{0});
  });
}

size_t Connection::TrackedStreams() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

void Connection::OnAcked(const SentPacket& p) {
  auto* sf = static_cast<SentFrames*>(p.frames.get());
  if (!sf) return;
  for (const auto& c : sf->crypto) levels_[size_t(c.s)]->cryptoOut.OnAcked(c.off, c.len, false);
  for (const auto& s : sf->streams) {
    auto it = streams_.find(s.id);
    if (it != streams_.end()) {
      it->second->out.OnAcked(s.off, s.len, s.fin);
      MaybeForget(s.id);
    }
  }
  for (uint64_t id : sf->resets) {
    auto it = streams_.find(id);
    if (it != streams_.end()) it->second->resetAcked = true;
    MaybeForget(id);
  }
  for (uint64_t id : sf->stops) MaybeForget(id);
  cv_.notify_all();
}

void Connection::OnLost(const SentPacket& p) {
  stats_.packetsLost++;
  auto* sf = static_cast<SentFrames*>(p.frames.get());
  if (!sf) return;
  for (const auto& c : sf->crypto) {
    auto& lvl = *levels_[size_t(c.s)];
    if (!lvl.dropped) lvl.cryptoOut.OnLost(c.off, c.len, false);
  }
  for (const auto& s : sf->streams) {
    auto it = streams_.find(s.id);
    if (it != streams_.end() && !it->second->resetSent) it->second->out.OnLost(s.off, s.len, s.fin);
  }
  if (sf->maxData) sendMaxData_ = true;
  if (sf->maxStreamsBidi) sendMaxStreamsBidi_ = true;
  if (sf->maxStreamsUni) sendMaxStreamsUni_ = true;
  for (uint64_t id : sf->maxStreamData) {
    auto it = streams_.find(id);
    if (it != streams_.end()) it->second->sendMaxStreamData = true;
  }
  for (uint64_t id : sf->resets) {
    auto it = streams_.find(id);
    if (it != streams_.end()) it->second->resetPending = true;
  }
  for (uint64_t id : sf->stops) {
    auto it = streams_.find(id);
    if (it != streams_.end()) it->second->stopPending = true;
  }
}

// Builds and sends what is waiting: one datagram at a time, each holding a
// packet per space that has something (Initial first), within the
// congestion window and the pacer's budget.
void Connection::SendPending(runtime::TimePoint now) {
  if (closed_) return;
  size_t maxSize = cfg_.initialPacketSize;
  if (havePeerParams_) maxSize = std::min<uint64_t>(maxSize, peer_.maxUdpPayloadSize);
  pacingHeld_ = false;
  for (int n = 0; n < 64; n++) {
    Bytes datagram;
    bool anyElicit = false;
    bool hasInitial = false;
    for (Space s : {Space::Initial, Space::Handshake, Space::Application}) {
      if (datagram.size() + 64 > maxSize) break;
      bool elicit = false;
      size_t before = datagram.size();
      // The client pads datagrams that carry an Initial to 1200 bytes: the
      // last packet built takes the padding.
      bool probe = probesPending_ > 0 && probeSpace_ == s;
      if (BuildPacket(s, datagram, maxSize, now, probe, elicit)) {
        if (s == Space::Initial) hasInitial = true;
        anyElicit |= elicit;
        if (probe && elicit) probesPending_--;
        if (s == Space::Handshake && !levels_[0]->dropped) DropSpace(Space::Initial);
      }
      (void)before;
    }
    if (datagram.empty()) break;
    if (hasInitial && datagram.size() < kMinInitialDatagramSize) {
      // Zeros after the packets read as padding of no packet; the server
      // drops them. Only reached when the Initial packet itself could not
      // be padded (BuildPacket pads it when it is alone).
      datagram.resize(kMinInitialDatagramSize, 0);
    }
    pc_->WriteTo(datagram, net::Addr::Udp(remote_));
    if (anyElicit) lastAckElicitingSent_ = now;
  }
}

bool Connection::BuildPacket(Space s, Bytes& datagram, size_t maxSize, runtime::TimePoint now, bool probe,
                             bool& elicit) {
  auto& lvl = *levels_[size_t(s)];
  if (lvl.dropped) return false;
  PacketProtection* keys = s == Space::Application ? (appWrite_ && handshakeComplete_ ? &*appWrite_ : nullptr)
                                                   : (lvl.write ? &*lvl.write : nullptr);
  // Before the handshake completes, application data goes in 0-RTT
  // packets: long headers, no ACK or PATH_RESPONSE frames.
  bool zeroRtt = false;
  // Once the 1-RTT keys are in, no more 0-RTT (RFC 9001 section 4.6.1).
  if (!keys && s == Space::Application && zeroRttWrite_ && !handshakeComplete_ && !appWrite_) {
    keys = &*zeroRttWrite_;
    zeroRtt = true;
  }
  if (!keys) return false;
  size_t room = maxSize - datagram.size();
  PacketNumber pn = nextPn_[size_t(s)];
  size_t pnLen = PacketNumberLen(pn, recovery_.LargestAcked(s));
  Bytes pkt;
  size_t pnOffset = zeroRtt ? AppendLongHeader(pkt, PacketType::ZeroRTT, dcid_, scid_, {}, pn, pnLen)
                    : s == Space::Application
                        ? AppendShortHeader(pkt, dcid_, pn, pnLen, keyPhase_ != 0)
                        : AppendLongHeader(pkt, s == Space::Initial ? PacketType::Initial : PacketType::Handshake,
                                           dcid_, scid_, token_, pn, pnLen);
  size_t headerLen = pkt.size();
  size_t overhead = keys->Overhead();
  if (headerLen + overhead + 32 > room) return false;
  size_t limit = room - overhead;  // bytes pkt may grow to
  auto sf = std::make_shared<SentFrames>();
  PacketNumber ackedInAck = kInvalidPacketNumber;
  bool ackOnlyDue = lvl.acks.AckDue(now);
  bool canSendEliciting = probe || cc_->CanSend(recovery_.BytesInFlight());
  bool pacingOk = probe || cc_->HasPacingBudget(now);
  if (canSendEliciting && !pacingOk) pacingHeld_ = true;

  // Only ACKs are sent when nothing else fits the congestion window, and
  // then only when one is due.
  if (!zeroRtt && lvl.acks.HasUnacked() && (ackOnlyDue || canSendEliciting)) {
    uint64_t delay = 0;
    auto ranges = lvl.acks.TakeAck(now, kOurAckDelayExponent, delay);
    if (!ranges.empty()) {
      AppendAck(pkt, ranges, s == Space::Application ? delay : 0);
      ackedInAck = ranges.front().largest;
    }
  }
  if (canSendEliciting && pacingOk) {
    // CRYPTO data.
    while (pkt.size() + 16 < limit) {
      size_t maxLen = limit - pkt.size() - 16;
      auto c = lvl.cryptoOut.Next(maxLen, ~uint64_t{0});
      if (!c || c->data.empty()) break;
      AppendCrypto(pkt, c->offset, c->data);
      sf->crypto.push_back({s, c->offset, c->data.size()});
      elicit = true;
    }
    if (s == Space::Application) {
      while (!zeroRtt && !controlFrames_.empty() && pkt.size() + controlFrames_.front().size() < limit) {
        AppendBytes(pkt, controlFrames_.front());
        controlFrames_.pop_front();
        elicit = true;
      }
      if (sendMaxData_ && pkt.size() + 16 < limit) {
        AppendMaxData(pkt, maxData_);
        sendMaxData_ = false;
        sf->maxData = true;
        elicit = true;
      }
      if (sendMaxStreamsBidi_ && pkt.size() + 16 < limit) {
        AppendMaxStreams(pkt, true, maxIncomingBidi_);
        sendMaxStreamsBidi_ = false;
        sf->maxStreamsBidi = true;
        elicit = true;
      }
      if (sendMaxStreamsUni_ && pkt.size() + 16 < limit) {
        AppendMaxStreams(pkt, false, maxIncomingUni_);
        sendMaxStreamsUni_ = false;
        sf->maxStreamsUni = true;
        elicit = true;
      }
      for (auto& [id, st] : streams_) {
        if (pkt.size() + 32 >= limit) break;
        if (st->sendMaxStreamData) {
          AppendMaxStreamData(pkt, id, st->advertised);
          st->sendMaxStreamData = false;
          sf->maxStreamData.push_back(id);
          elicit = true;
        }
        if (st->resetPending && !st->resetSent) {
          AppendResetStream(pkt, id, st->resetCode, st->out.SentEnd());
          st->resetPending = false;
          st->resetSent = true;
          sf->resets.push_back(id);
          elicit = true;
        } else if (st->resetPending) {
          AppendResetStream(pkt, id, st->resetCode, st->out.SentEnd());
          st->resetPending = false;
          sf->resets.push_back(id);
          elicit = true;
        }
        if (st->stopPending) {
          AppendStopSending(pkt, id, st->stopCode);
          st->stopPending = false;
          sf->stops.push_back(id);
          elicit = true;
        }
      }
      while (!datagramsOut_.empty() && pkt.size() + datagramsOut_.front().size() + 8 < limit) {
        AppendDatagram(pkt, datagramsOut_.front());
        datagramsOut_.pop_front();
        elicit = true;
      }
      for (auto& [id, st] : streams_) {
        if (st->resetSent || !st->canWrite) continue;
        while (pkt.size() + 24 < limit) {
          uint64_t connRoom = peerMaxData_ > sentData_ ? peerMaxData_ - sentData_ : 0;
          uint64_t sendLimit = std::min(st->peerMax, st->out.SentEnd() + connRoom);
          size_t maxLen = limit - pkt.size() - StreamFrameHeaderLen(id, st->out.SentEnd() + 1, 1 << 14);
          uint64_t sentBefore = st->out.SentEnd();
          auto c = st->out.Next(maxLen, sendLimit);
          if (!c) break;
          AppendStream(pkt, id, c->offset, c->data, c->fin);
          sentData_ += st->out.SentEnd() - sentBefore;
          sf->streams.push_back({id, c->offset, c->data.size(), c->fin});
          elicit = true;
          if (c->data.empty()) break;
        }
      }
    }
    if (!elicit && (pingPending_[size_t(s)] || probe)) {
      AppendPing(pkt);
      pingPending_[size_t(s)] = false;
      elicit = true;
    }
  }
  if (pkt.size() == headerLen) return false;
  // Enough bytes after the packet number for a header protection sample;
  // a lone client Initial fills the datagram to 1200 bytes.
  size_t minPayload = 4 > pnLen ? 4 - pnLen : 0;
  size_t padTo = headerLen + minPayload;
  if (s == Space::Initial && datagram.empty()) {
    padTo = std::max(padTo, std::min(limit, kMinInitialDatagramSize - overhead));
  }
  bool padded = false;
  if (pkt.size() < padTo) {
    AppendPadding(pkt, padTo - pkt.size());
    padded = true;
  }
  if (s != Space::Application || zeroRtt) FinishLongHeader(pkt, pnOffset, overhead);
  if (auto err = keys->Protect(pkt, pnOffset, pnLen, pn)) return false;
  nextPn_[size_t(s)]++;
  if (zeroRtt) stats_.zeroRttPacketsSent++;
  datagram.insert(datagram.end(), pkt.begin(), pkt.end());
  stats_.packetsSent++;
  SentPacket sp;
  sp.pn = pn;
  sp.timeSent = now;
  sp.size = pkt.size();
  sp.ackEliciting = elicit;
  sp.inFlight = elicit || padded;
  sp.largestAckedInAck = ackedInAck;
  if (elicit) sp.frames = sf;
  recovery_.OnPacketSent(s, std::move(sp));
  return true;
}

void Connection::CloseLocked(runtime::Error err, bool sendClose, bool application, uint64_t code, std::string reason) {
  if (closed_) return;
  closed_ = true;
  closeErr_ = err ? err : runtime::ErrClosed;
  if (sendClose) {
    if (reason.size() > 256) reason.resize(256);
    for (Space s : {Space::Application, Space::Handshake, Space::Initial}) {
      auto& lvl = *levels_[size_t(s)];
      PacketProtection* keys = s == Space::Application ? (appWrite_ && handshakeComplete_ ? &*appWrite_ : nullptr)
                                                       : (lvl.write && !lvl.dropped ? &*lvl.write : nullptr);
      if (!keys) continue;
      PacketNumber pn = nextPn_[size_t(s)]++;
      size_t pnLen = PacketNumberLen(pn, recovery_.LargestAcked(s));
      Bytes pkt;
      size_t pnOffset = s == Space::Application ? AppendShortHeader(pkt, dcid_, pn, pnLen, keyPhase_ != 0)
                                                : AppendLongHeader(pkt, s == Space::Initial ? PacketType::Initial
                                                                                            : PacketType::Handshake,
                                                                   dcid_, scid_, token_, pn, pnLen);
      // Outside 1-RTT an application close goes as APPLICATION_ERROR.
      if (application && s == Space::Application) {
        AppendConnectionClose(pkt, true, code, 0, reason);
      } else {
        AppendConnectionClose(pkt, false, application ? uint64_t(TransportErrorCode::ApplicationError) : code, 0,
                              application ? "" : reason);
      }
      if (s == Space::Initial) AppendPadding(pkt, 1200 > pkt.size() + 16 ? 1200 - pkt.size() - 16 : 0);
      AppendPadding(pkt, 4);
      if (s != Space::Application) FinishLongHeader(pkt, pnOffset, keys->Overhead());
      if (!keys->Protect(pkt, pnOffset, pnLen, pn)) pc_->WriteTo(pkt, net::Addr::Udp(remote_));
      break;
    }
  }
  cv_.notify_all();
  queueCv_.notify_all();
  Wake();
}

bool Connection::Flushed() const {
  if (!datagramsOut_.empty() || !controlFrames_.empty() || sendMaxData_) return false;
  for (const auto& [id, st] : streams_) {
    if (st->resetPending || st->stopPending) return false;
    if (!st->canWrite || st->resetSent) continue;
    if (st->out.HasPending(~uint64_t{0}) || st->out.Buffered() > 0) return false;
  }
  return true;
}

runtime::Error Connection::CloseWithError(uint64_t code, std::string_view reason) {
  return CloseWithError(code, reason, runtime::kNoDeadline);
}

runtime::Error Connection::CloseWithError(uint64_t code, std::string_view reason, runtime::TimePoint flushBy) {
  {
    std::unique_lock lk(mu_);
    if (closed_) return {};
    // The owner task sends what is queued and takes the acknowledgements,
    // waking cv_ on each turn; from that task itself nothing would move.
    bool onOwner = ownerThread_.load() == std::this_thread::get_id();
    if (!onOwner && tasksStarted_ && !Flushed()) {
      runtime::Duration bound = std::clamp<runtime::Duration>(2 * rtt_.PTO(true), std::chrono::milliseconds(20),
                                                              kCloseFlushLimit);
      runtime::TimePoint until = std::min(flushBy, runtime::Now() + bound);
      Wake();
      runtime::detail::WaitUntil(cv_, lk, until, [&] { return closed_ || Flushed(); });
      if (closed_) return {};
    }
    auto d = std::make_shared<ApplicationErrorDetail>();
    d->code = code;
    d->reason = std::string(reason);
    CloseLocked(runtime::Error::WithDetail(fmt::format("quic: Application error {:#x} (local)", code), d), true, true,
                code, std::string(reason));
  }
  // Ends at once: the socket closes here too so that a caller sees it
  // closed on return, and the connection's task is done.
  pc_->Close();
  if (cancel_) cancel_();
  WaitTasks();
  return {};
}

runtime::Error Connection::WaitHandshake(const runtime::Context& ctx) {
  runtime::CvWaker waker(ctx.Done(), mu_, cv_);
  std::unique_lock lk(mu_);
  while (!handshakeComplete_ && !closed_ && !ctx.Done()->Fired()) cv_.wait(lk);
  lk.unlock();
  waker.Detach();
  lk.lock();
  if (handshakeComplete_) return {};
  if (closed_) return closeErr_;
  return ctx.Err();
}

runtime::Error Connection::Err() const {
  std::lock_guard lk(mu_);
  return closed_ ? closeErr_ : runtime::Error{};
}

utls::ConnectionState Connection::TLSState() const { return tls_ ? tls_->State() : utls::ConnectionState{}; }

runtime::Result<Bytes> Connection::ExportKeyingMaterial(std::string_view label, ByteView context, size_t len) {
  std::lock_guard lk(mu_);
  if (!tls_) return runtime::Error::New("quic: no TLS session");
  return tls_->ExportKeyingMaterial(label, context, len);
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
  cc->SetRTTStatsProvider(&rtt_);
  size_t mds = cfg_.initialPacketSize;
  if (havePeerParams_) mds = std::min<uint64_t>(mds, peer_.maxUdpPayloadSize);
  cc->SetMaxDatagramSize(mds);
  cc_ = std::move(cc);
  recovery_.SetCongestionController(cc_.get());
}

Connection::Stats Connection::GetStats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

uint64_t Connection::MaxDatagramPayload() const {
  std::lock_guard lk(mu_);
  if (!cfg_.enableDatagrams || !havePeerParams_ || peer_.maxDatagramFrameSize == 0) return 0;
  size_t mds = std::min<uint64_t>(cfg_.initialPacketSize, peer_.maxUdpPayloadSize);
  // Short header (1 + connection ID + up to 4 packet number bytes), the
  // AEAD tag and a DATAGRAM frame header with a two-byte length.
  size_t overhead = 1 + dcid_.size() + 4 + 16 + 3;
  uint64_t fit = mds > overhead ? mds - overhead : 0;
  return std::min<uint64_t>(fit, peer_.maxDatagramFrameSize > 3 ? peer_.maxDatagramFrameSize - 3 : 0);
}

runtime::Error Connection::SendDatagram(ByteView payload) {
  uint64_t max = MaxDatagramPayload();
  std::lock_guard lk(mu_);
  if (closed_) return closeErr_;
  if (max == 0) return runtime::Error::New("quic: datagrams are not enabled on this connection");
  if (payload.size() > max) {
    auto d = std::make_shared<DatagramTooLargeDetail>();
    d->maxPayload = max;
    return runtime::Error::WithDetail(fmt::format("quic: DATAGRAM frame too large (max {} bytes)", max), d);
  }
  // Datagrams are unreliable: a full queue drops the oldest.
  if (datagramsOut_.size() >= kMaxDatagramsQueued) datagramsOut_.pop_front();
  datagramsOut_.emplace_back(payload.begin(), payload.end());
  Wake();
  return {};
}

runtime::Result<Bytes> Connection::ReceiveDatagram(const runtime::Context& ctx) {
  runtime::CvWaker waker(ctx.Done(), mu_, queueCv_);
  std::unique_lock lk(mu_);
  while (datagramsIn_.empty() && !closed_ && !ctx.Done()->Fired()) queueCv_.wait(lk);
  lk.unlock();
  waker.Detach();
  lk.lock();
  if (!datagramsIn_.empty()) {
    Bytes b = std::move(datagramsIn_.front());
    datagramsIn_.pop_front();
    return b;
  }
  if (closed_) return closeErr_;
  return ctx.Err();
}

namespace {
// The peer's stream limit: temporary, since the limit rises as streams end.
runtime::Error errTooManyStreams() {
  return runtime::Error::New("quic: too many open streams", uint32_t(runtime::ErrorKind::Temporary));
}
}  // namespace

runtime::Result<StreamPtr> Connection::OpenStream() {
  std::lock_guard lk(mu_);
  if (closed_) return closeErr_;
  if (nextBidi_ / 4 >= peerMaxBidi_) return errTooManyStreams();
  return openStreamLocked();
}

runtime::Result<StreamPtr> Connection::OpenStreamSync(const runtime::Context& ctx) {
  // The owner task wakes cv_ on every turn, a MAX_STREAMS frame's among them.
  runtime::CvWaker waker(ctx.Done(), mu_, cv_);
  std::unique_lock lk(mu_);
  while (!closed_ && !ctx.Done()->Fired() && nextBidi_ / 4 >= peerMaxBidi_) cv_.wait(lk);
  lk.unlock();
  waker.Detach();
  lk.lock();
  if (closed_) return closeErr_;
  if (nextBidi_ / 4 < peerMaxBidi_) return openStreamLocked();
  return ctx.Err();
}

StreamPtr Connection::openStreamLocked() {
  uint64_t id = nextBidi_;
  nextBidi_ += 4;
  auto st = std::make_unique<StreamState>(id, true, true, cfg_.streamReceiveWindow, &segments_);
  st->peerMax = PeerStreamWindow(id);
  streams_.emplace(id, std::move(st));
  return StreamPtr(new Stream(shared_from_this(), id, true, true));
}

runtime::Result<StreamPtr> Connection::OpenUniStream() {
  std::lock_guard lk(mu_);
  if (closed_) return closeErr_;
  if (nextUni_ / 4 >= peerMaxUni_) return errTooManyStreams();
  uint64_t id = nextUni_;
  nextUni_ += 4;
  auto st = std::make_unique<StreamState>(id, false, true, 0, &segments_);
  st->peerMax = PeerStreamWindow(id);
  streams_.emplace(id, std::move(st));
  return StreamPtr(new Stream(shared_from_this(), id, false, true));
}

runtime::Result<StreamPtr> Connection::AcceptStream(const runtime::Context& ctx) {
  return accept(ctx, acceptBidi_, true);
}

runtime::Result<StreamPtr> Connection::AcceptUniStream(const runtime::Context& ctx) {
  return accept(ctx, acceptUni_, false);
}

// Waits for a stream the peer opened (queued in q) until the connection or
// ctx ends.
runtime::Result<StreamPtr> Connection::accept(const runtime::Context& ctx, std::deque<uint64_t>& q, bool bidi) {
  runtime::CvWaker waker(ctx.Done(), mu_, queueCv_);
  std::unique_lock lk(mu_);
  while (q.empty() && !closed_ && !ctx.Done()->Fired()) queueCv_.wait(lk);
  lk.unlock();
  waker.Detach();
  lk.lock();
  if (!q.empty()) {
    uint64_t sid = q.front();
    q.pop_front();
    return StreamPtr(new Stream(shared_from_this(), sid, true, bidi));
  }
  if (closed_) return closeErr_;
  return ctx.Err();
}

// Streams.

Stream::Stream(std::shared_ptr<Connection> c, uint64_t id, bool, bool) : conn_(std::move(c)), id_(id) {}

Stream::~Stream() { Close(); }

size_t Connection::ReadLocked(StreamState& st, std::span<uint8_t> p) {
  size_t n = st.in.Read(p);
  consumedData_ += n;
  // Move the windows once half of them is used.
  if (st.advertised - st.in.ReadOffset() < st.window / 2 && !st.in.FinalSize()) {
    st.advertised = st.in.ReadOffset() + st.window;
    st.in.SetLimit(st.advertised);
    st.sendMaxStreamData = true;
    Wake();
  }
  if (maxData_ - consumedData_ < cfg_.connectionReceiveWindow / 2) {
    maxData_ = consumedData_ + cfg_.connectionReceiveWindow;
    sendMaxData_ = true;
    Wake();
  }
  return n;
}

net::IoResult Stream::ReadAvailable(std::span<uint8_t> p) {
  auto& c = *conn_;
  std::lock_guard lk(c.mu_);
  auto it = c.streams_.find(id_);
  if (it == c.streams_.end()) return {0, runtime::ErrClosed};
  auto& st = *it->second;
  if (!st.canRead) return {0, runtime::Error::New("quic: read on a send-only stream")};
  if (st.readErr) return {0, st.readErr};
  if (p.empty()) return {0, {}};
  if (st.in.Readable() > 0) return {c.ReadLocked(st, p), {}};
  if (st.in.Finished()) return {0, runtime::ErrEOF};
  if (c.closed_) return {0, c.closeErr_};
  return {0, {}};
}

net::IoResult Stream::Read(std::span<uint8_t> p) {
  auto& c = *conn_;
  std::unique_lock lk(c.mu_);
  for (;;) {
    auto it = c.streams_.find(id_);
    if (it == c.streams_.end()) return {0, runtime::ErrClosed};
    auto& st = *it->second;
    if (!st.canRead) return {0, runtime::Error::New("quic: read on a send-only stream")};
    if (st.readErr) return {0, st.readErr};
    if (p.empty()) return {0, {}};
    if (st.in.Readable() > 0) return {c.ReadLocked(st, p), {}};
    if (st.in.Finished()) return {0, runtime::ErrEOF};
    if (c.closed_) return {0, c.closeErr_};
    if (runtime::Now() >= st.readDeadline) return {0, runtime::ErrDeadlineExceeded};
    if (st.readDeadline == runtime::kNoDeadline) {
      c.cv_.wait(lk);
    } else {
      c.cv_.wait_until(lk, st.readDeadline);
    }
  }
}

net::IoResult Stream::Write(std::span<const uint8_t> p) {
  auto& c = *conn_;
  std::unique_lock lk(c.mu_);
  size_t done = 0;
  while (done < p.size()) {
    auto it = c.streams_.find(id_);
    if (it == c.streams_.end()) return {done, runtime::ErrClosed};
    auto& st = *it->second;
    if (!st.canWrite) return {done, runtime::Error::New("quic: write on a receive-only stream")};
    if (st.writeErr) return {done, st.writeErr};
    if (st.out.FinQueued()) return {done, runtime::ErrClosed};
    if (c.closed_) return {done, c.closeErr_};
    if (st.out.Buffered() < kStreamWriteBuffer) {
      size_t n = std::min(p.size() - done, kStreamWriteBuffer - st.out.Buffered());
      st.out.Write(p.subspan(done, n));
      done += n;
      c.Wake();
      continue;
    }
    if (runtime::Now() >= st.writeDeadline) return {done, runtime::ErrDeadlineExceeded};
    if (st.writeDeadline == runtime::kNoDeadline) {
      c.cv_.wait(lk);
    } else {
      c.cv_.wait_until(lk, st.writeDeadline);
    }
  }
  return {done, {}};
}

runtime::Error Stream::CloseWrite() {
  auto& c = *conn_;
  std::lock_guard lk(c.mu_);
  auto it = c.streams_.find(id_);
  if (it == c.streams_.end() || !it->second->canWrite) return {};
  if (!it->second->out.FinQueued() && !it->second->resetSent) {
    it->second->out.Finish();
    c.Wake();
  }
  return {};
}

runtime::Error Stream::Close() {
  if (!conn_) return {};
  CloseWrite();
  auto& c = *conn_;
  std::lock_guard lk(c.mu_);
  auto it = c.streams_.find(id_);
  if (it == c.streams_.end()) return {};
  auto& st = *it->second;
  if (!st.userClosed) {
    st.userClosed = true;
    if (st.canRead && !st.in.Finished() && !st.readErr) {
      st.readErr = runtime::ErrClosed;
      st.stopPending = true;
      st.stopCode = 0;
    } else if (!st.readErr) {
      st.readErr = runtime::ErrClosed;
    }
    // A finished peer stream frees its slot: grant the peer another one.
    if (!IsLocal(id_)) {
      if (IsBidi(id_)) {
        c.maxIncomingBidi_++;
        c.sendMaxStreamsBidi_ = true;
      } else {
        c.maxIncomingUni_++;
        c.sendMaxStreamsUni_ = true;
      }
    }
    c.cv_.notify_all();
    c.Wake();
  }
  c.MaybeForget(id_);
  return {};
}

runtime::Error Stream::CancelWrite(uint64_t code) {
  auto& c = *conn_;
  std::lock_guard lk(c.mu_);
  auto it = c.streams_.find(id_);
  if (it == c.streams_.end() || !it->second->canWrite) return {};
  auto& st = *it->second;
  if (!st.resetSent && !st.out.AllAcked()) {
    st.resetPending = true;
    st.resetCode = code;
  }
  if (!st.writeErr) st.writeErr = StreamError(id_, code, false);
  c.cv_.notify_all();
  c.Wake();
  return {};
}

runtime::Error Stream::CancelRead(uint64_t code) {
  auto& c = *conn_;
  std::lock_guard lk(c.mu_);
  auto it = c.streams_.find(id_);
  if (it == c.streams_.end() || !it->second->canRead) return {};
  auto& st = *it->second;
  if (!st.in.Finished()) {
    st.stopPending = true;
    st.stopCode = code;
  }
  if (!st.readErr) st.readErr = StreamError(id_, code, false);
  c.cv_.notify_all();
  c.Wake();
  return {};
}

net::Addr Stream::LocalAddr() const { return conn_->LocalAddr(); }
net::Addr Stream::RemoteAddr() const { return conn_->RemoteAddr(); }

runtime::Error Stream::SetReadDeadline(runtime::TimePoint t) {
  auto& c = *conn_;
  std::lock_guard lk(c.mu_);
  auto it = c.streams_.find(id_);
  if (it != c.streams_.end()) it->second->readDeadline = t;
  c.cv_.notify_all();
  return {};
}

runtime::Error Stream::SetWriteDeadline(runtime::TimePoint t) {
  auto& c = *conn_;
  std::lock_guard lk(c.mu_);
  auto it = c.streams_.find(id_);
  if (it != c.streams_.end()) it->second->writeDeadline = t;
  c.cv_.notify_all();
  return {};
}

}  // namespace zantor::platform::quic
