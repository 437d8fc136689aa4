#include "platform/quic/core.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "platform/crypto/compare.h"
#include "platform/quic/newreno.h"
#include "platform/quic/packet.h"
#include "runtime/errorf.h"

namespace zantor::platform::quic {

namespace {

constexpr size_t kMaxUndecryptable = 16;
constexpr size_t kMaxDatagramsQueued = 128;
// With a handler the received datagrams are taken on every turn.
constexpr size_t kMaxDatagramsPerTurn = 1024;
constexpr size_t kMaxControlFrames = 64;
constexpr size_t kCryptoWindow = 64 * 1024;
constexpr size_t kStreamWriteBuffer = 1 << 20;
constexpr runtime::Duration kOurMaxAckDelay = std::chrono::milliseconds(25);
constexpr uint64_t kOurAckDelayExponent = 3;
// A stateless reset is at least a short header's first byte, four
// unpredictable bytes and the 16-byte token (RFC 9000 section 10.3).
constexpr size_t kMinStatelessResetSize = 21;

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

// The peer's stream limit: temporary, since the limit rises as streams end.
runtime::Error ErrTooManyStreams() {
  return runtime::Error::New("quic: too many open streams", uint32_t(runtime::ErrorKind::Temporary));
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

struct ConnectionCore::LevelState {
  std::optional<PacketProtection> read, write;
  RecvBuffer cryptoIn;
  SendBuffer cryptoOut;
  ReceivedPacketTracker acks;
  bool dropped = false;
  LevelState(bool immediate, SegmentBudget* budget)
      : cryptoIn(kCryptoWindow, TransportErrorCode::CryptoBufferExceeded, budget), acks(immediate) {}
};

struct ConnectionCore::StreamState {
  uint64_t id;
  bool canRead, canWrite;
  RecvBuffer in;
  SendBuffer out;
  uint64_t peerMax = 0;    // what we may send
  uint64_t window = 0;     // our receive window
  uint64_t advertised = 0; // the limit we told the peer
  bool sendMaxStreamData = false;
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

struct ConnectionCore::SentFrames {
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

ConnectionCore::ConnectionCore(Config cfg, net::AddrPort remote)
    : cfg_(std::move(cfg)),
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

ConnectionCore::~ConnectionCore() = default;

// The Initial keys follow from the destination connection ID: the first
// one, or the one a Retry gave.
runtime::Error ConnectionCore::InstallInitialKeys() {
  auto secrets = DeriveInitialSecrets(dcid_);
  if (!secrets) return secrets.error();
  auto w = PacketProtection::FromSecret(Suite::Aes128GcmSha256, secrets->client);
  auto r = PacketProtection::FromSecret(Suite::Aes128GcmSha256, secrets->server);
  if (!w) return w.error();
  if (!r) return r.error();
  levels_[0]->write.emplace(std::move(*w));
  levels_[0]->read.emplace(std::move(*r));
  return {};
}

runtime::Error ConnectionCore::Start(runtime::TimePoint now) {
  dcid_ = RandomBytes(8);
  scid_ = RandomBytes(8);
  originalDcid_ = dcid_;
  if (auto err = InstallInitialKeys()) return err;

  utls::Config tc = cfg_.tls;
  // The handshake runs inside this core's own calls: its output goes
  // straight into the CRYPTO streams and its secrets into the packet
  // protection.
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
  handshakeDeadline_ = now + cfg_.handshakeTimeout;
  lastReceived_ = now;
  if (auto err = tls_->Start()) {
    Close(runtime::Error::Wrap(err, "quic: handshake"), false, false, 0, "");
    return closeErr_;
  }
  return {};
}

runtime::Error ConnectionCore::StartEstablished(TestingSetup setup, runtime::TimePoint now) {
  scid_ = setup.clientCid;
  dcid_ = setup.serverCid;
  originalDcid_ = dcid_;
  auto w = PacketProtection::FromSecret(Suite::Aes128GcmSha256, setup.clientSecret);
  auto r = PacketProtection::FromSecret(Suite::Aes128GcmSha256, setup.serverSecret);
  if (!w) return w.error();
  if (!r) return r.error();
  appWrite_.emplace(std::move(*w));
  appRead_.emplace(std::move(*r));
  appWriteSecret_ = setup.clientSecret;
  appReadSecret_ = setup.serverSecret;
  DropSpace(Space::Initial);
  if (setup.handshakeKeys) {
    auto hw = PacketProtection::FromSecret(Suite::Aes128GcmSha256, setup.clientSecret);
    auto hr = PacketProtection::FromSecret(Suite::Aes128GcmSha256, setup.serverSecret);
    if (!hw) return hw.error();
    if (!hr) return hr.error();
    levels_[size_t(Space::Handshake)]->write.emplace(std::move(*hw));
    levels_[size_t(Space::Handshake)]->read.emplace(std::move(*hr));
  } else {
    DropSpace(Space::Handshake);
  }
  TakePeerParameters(std::move(setup.server), false);
  recovery_.SetPeerCompletedAddressValidation();
  if (!setup.handshakeKeys) {
    handshakeConfirmed_ = true;
    recovery_.SetHandshakeConfirmed();
  }
  lastReceived_ = now;
  handshakeDeadline_ = now + cfg_.handshakeTimeout;
  return {};
}

bool ConnectionCore::Ready() const { return handshakeComplete_ || (zeroRtt_ && zeroRttWrite_); }

size_t ConnectionCore::MaxDatagramSize() const {
  size_t size = cfg_.initialPacketSize;
  if (havePeerParams_) size = size_t(std::min<uint64_t>(size, peer_.maxUdpPayloadSize));
  return size;
}

void ConnectionCore::Receive(std::span<uint8_t> datagram, runtime::TimePoint now) {
  if (closed_) return;
  stats_.datagramsReceived++;
  HandleDatagram(datagram, now);
  AfterReceive(now);
}

void ConnectionCore::AfterReceive(runtime::TimePoint now) {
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
}

runtime::Duration ConnectionCore::IdleTimeout() const {
  runtime::Duration idle = cfg_.idleTimeout;
  if (havePeerParams_ && peer_.maxIdleTimeout > runtime::Duration::zero()) idle = std::min(idle, peer_.maxIdleTimeout);
  return std::max(idle, 3 * rtt_.PTO(true));
}

runtime::TimePoint ConnectionCore::NextTimeout() const {
  if (closed_) return runtime::kNoDeadline;
  if (sendMore_) return lastSend_;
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
  t = std::min(t, lastReceived_ + IdleTimeout());
  // A keep-alive PING already pending waits for room in the congestion
  // window: an ACK (which arrives with a datagram) or the probe timer
  // above opens it, while its passed due time would only bring the loop
  // straight back, again and again, for as long as the window stays full.
  if (cfg_.keepAlive > runtime::Duration::zero() && handshakeComplete_ && !pingPending_[size_t(Space::Application)]) {
    t = std::min(t, std::max(lastReceived_, lastAckElicitingSent_) + cfg_.keepAlive);
  }
  // The pacer's time matters only when it held a packet back; with nothing
  // held (or the congestion window full) it stays in the past until the
  // next send and would make the loop spin. One that held a packet back
  // is asked again no sooner than a timer tick after that Send, whatever
  // earlier time it names: its budget and its wait rounded apart can name
  // a time at or just after the Send, which would bring the loop straight
  // back, again and again, to send nothing.
  if (pacingHeld_) {
    runtime::TimePoint pace = cc_->TimeUntilSend(recovery_.BytesInFlight());
    if (pace != runtime::TimePoint{}) t = std::min(t, std::max(pace, lastSend_ + kTimerGranularity));
  }
  return t;
}

void ConnectionCore::OnTimers(runtime::TimePoint now) {
  if (!handshakeComplete_ && now >= handshakeDeadline_) {
    Close(runtime::Error::WithDetail("quic: handshake did not complete in time",
                                     std::make_shared<ConnectionEndDetail>(ConnectionEndDetail::HandshakeTimeout), {},
                                     runtime::Kinds(runtime::ErrorKind::Timeout)),
          false, false, 0, "");
    return;
  }
  if (now >= lastReceived_ + IdleTimeout()) {
    // A peer that went silent while every send failed did not go silent:
    // the socket's error says why.
    runtime::Error err =
        lastWriteErr_ ? runtime::Error::Wrap(lastWriteErr_, "quic: sending failed")
                      : runtime::Error::WithDetail("quic: timeout: no recent network activity",
                                                   std::make_shared<ConnectionEndDetail>(ConnectionEndDetail::IdleTimeout),
                                                   {}, runtime::Kinds(runtime::ErrorKind::Timeout));
    Close(err, false, false, 0, "");
    return;
  }
  if (cfg_.keepAlive > runtime::Duration::zero() && handshakeComplete_ &&
      now >= std::max(lastReceived_, lastAckElicitingSent_) + cfg_.keepAlive) {
    pingPending_[2] = true;
  }
  // Every recovery timer due runs now, not only the earliest: the loss time
  // of one space handled, another space's may be due too, or the probe
  // timeout behind them, and a timer left due brings the owner straight
  // back. A loss time handled is gone or later than now, so the loop ends;
  // and one probe timeout at most, since the probes it sends move the
  // timer on and a second one at the same instant would only double the
  // backoff.
  for (int i = 0; i < 4 && recovery_.Deadline() <= now; i++) {
    auto r = recovery_.OnTimeout(now);
    if (!r) {
      Close(r.error(), true, false, uint64_t(TransportErrorCode::InternalError), "internal error");
      return;
    }
    for (const auto& p : r->lost) OnLost(p);
    if (r->probes > 0) {
      probesPending_ = r->probes;
      probeSpace_ = r->probeSpace;
      break;
    }
  }
}

void ConnectionCore::OnWriteError(const runtime::Error& err) {
  stats_.writeErrors++;
  lastWriteErr_ = err;
}

void ConnectionCore::DriveHandshake() {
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
      Close(runtime::Error::Wrap(err, "quic: handshake"), true, false,
            uint64_t(TransportErrorCode::CryptoErrorBase) + (alert ? alert : 0x28), "handshake failed");
      return;
    }
    if (tls_->Done()) OnHandshakeDone();
  }
}

void ConnectionCore::OnHandshakeDone() {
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
    Close(perr, true, false, d ? uint64_t(d->code) : 0x08, "transport parameters");
    return;
  }
  TakePeerParameters(std::move(*params), state.earlyDataAccepted);
}

void ConnectionCore::TakePeerParameters(TransportParameters params, bool earlyDataAccepted) {
  peer_ = std::move(params);
  havePeerParams_ = true;
  handshakeComplete_ = true;
  if (zeroRtt_) {
    FinishZeroRtt(earlyDataAccepted);
  } else {
    peerMaxData_ = peer_.initialMaxData;
    peerMaxBidi_ = peer_.initialMaxStreamsBidi;
    peerMaxUni_ = peer_.initialMaxStreamsUni;
  }
  rtt_.SetMaxAckDelay(peer_.maxAckDelay);
  recovery_.SetAckDelayExponent(peer_.ackDelayExponent);
  if (peer_.statelessResetToken) statelessResetToken_ = *peer_.statelessResetToken;
  cc_->SetMaxDatagramSize(MaxDatagramSize());
  events_.streams = true;
}

void ConnectionCore::InstallSecret(utls::Level l, bool write, uint16_t suiteId, ByteView secret) {
  Suite s = Suite(suiteId);
  if (s != Suite::Aes128GcmSha256 && s != Suite::Aes256GcmSha384 && s != Suite::ChaCha20Poly1305Sha256) {
    Close(runtime::Error::New("quic: the TLS cipher suite is not usable with QUIC"), true, false, 0x0a, "");
    return;
  }
  auto p = PacketProtection::FromSecret(s, secret);
  if (!p) {
    Close(p.error(), true, false, uint64_t(TransportErrorCode::InternalError), "");
    return;
  }
  Space sp = SpaceOf(l);
  if (l == utls::Level::EarlyData) {
    if (write && zeroRtt_ && !handshakeComplete_) {
      zeroRttWrite_.emplace(std::move(*p));
      events_.streams = events_.send = true;
    }
    return;
  }
  if (sp == Space::Application) {
    appSuite_ = s;
    if (write) {
      appWrite_.emplace(std::move(*p));
      appWriteSecret_.assign(secret.begin(), secret.end());
    } else {
      appRead_.emplace(std::move(*p));
      appReadSecret_.assign(secret.begin(), secret.end());
    }
  } else if (write) {
    levels_[size_t(sp)]->write.emplace(std::move(*p));
  } else {
    levels_[size_t(sp)]->read.emplace(std::move(*p));
  }
  // Packets that came too early are looked at again (AfterReceive).
  newKeys_ = true;
}

void ConnectionCore::FinishZeroRtt(bool accepted) {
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

void ConnectionCore::DropSpace(Space s) {
  auto& lvl = *levels_[size_t(s)];
  if (lvl.dropped) return;
  lvl.dropped = true;
  lvl.read.reset();
  lvl.write.reset();
  recovery_.DropSpace(s);
}

void ConnectionCore::HandleDatagram(std::span<uint8_t> d, runtime::TimePoint now) {
  // A stateless reset (RFC 9000 section 10.3) is told by the datagram's
  // last 16 bytes alone: everything before them is unpredictable, so it
  // need not parse, name our connection ID or open. They are kept aside
  // first, since opening packets in place overwrites them.
  uint8_t tail[16];
  bool mayBeReset = statelessResetToken_.size() == 16 && d.size() >= kMinStatelessResetSize;
  if (mayBeReset) std::copy(d.end() - 16, d.end(), tail);
  openedInDatagram_ = false;
  HandlePackets(d, now);
  if (mayBeReset && !openedInDatagram_ && !closed_ &&
      crypto::ConstantTimeEqual(ByteView(tail, 16), ByteView(statelessResetToken_))) {
    Close(runtime::Error::WithDetail("quic: the server reset the connection (stateless reset)",
                                     std::make_shared<ConnectionEndDetail>(ConnectionEndDetail::StatelessReset)),
          false, false, 0, "");
    return;
  }
  // A bare APPLICATION_ERROR close whose datagram brought no better one.
  if (runtime::Error e = std::exchange(peerAppErrorClose_, {}); e && !closed_) Close(e, false, false, 0, "");
}

void ConnectionCore::HandlePackets(std::span<uint8_t> d, runtime::TimePoint now) {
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
      Close(err, true, false, td ? uint64_t(td->code) : uint64_t(TransportErrorCode::ProtocolViolation), err.Text());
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

runtime::Error ConnectionCore::HandleRetry(std::span<uint8_t> pkt, const PacketHeader& h) {
  // Only one Retry, only before anything else came from the server.
  if (retried_ || stats_.packetsReceived > 0 || h.token.empty() || !tls_) return {};
  auto tag = RetryIntegrityTag(originalDcid_, ByteView(pkt).first(pkt.size() - 16));
  if (!tag || !std::equal(tag->begin(), tag->end(), h.retryTag.begin(), h.retryTag.end())) return {};
  retried_ = true;
  token_.assign(h.token.begin(), h.token.end());
  dcid_.assign(h.scid.begin(), h.scid.end());
  if (auto err = InstallInitialKeys()) return err;
  auto& lvl = *levels_[0];
  // Everything sent in Initial packets goes again, under the new keys.
  lvl.cryptoOut.OnLost(0, size_t(lvl.cryptoOut.SentEnd()), false);
  recovery_.DropSpace(Space::Initial);
  recovery_ = LossDetection(cc_.get(), &rtt_);
  return {};
}

runtime::Error ConnectionCore::HandlePacket(std::span<uint8_t> pkt, const PacketHeader& h, runtime::TimePoint now,
                                            bool& retry) {
  switch (h.type) {
    case PacketType::VersionNegotiation: {
      if (stats_.packetsReceived > 0 || retried_) return {};
      if (!std::equal(h.scid.begin(), h.scid.end(), dcid_.begin(), dcid_.end())) return {};
      if (std::find(h.versions.begin(), h.versions.end(), kVersion1) != h.versions.end()) return {};
      std::string offered;
      for (uint32_t v : h.versions) offered += fmt::format("{}{:#010x}", offered.empty() ? "" : " ", v);
      Close(runtime::Errorf("quic: no compatible QUIC version (the server offers {})", offered), false, false, 0, "");
      return {};
    }
    case PacketType::Retry: return HandleRetry(pkt, h);
    case PacketType::ZeroRTT: return {};
    default: break;
  }
  Space s = SpaceOf(h.type);
  auto& lvl = *levels_[size_t(s)];
  if (lvl.dropped) return {};
  PacketProtection* keys = s == Space::Application ? (appRead_ ? &*appRead_ : nullptr)
                                                   : (lvl.read ? &*lvl.read : nullptr);
  if (!keys) {
    retry = true;
    return {};
  }
  PacketNumber largest = lvl.acks.Largest();
  size_t pnLen = 0;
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
          appRead_.emplace(std::move(*next));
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
    stats_.packetsDropped++;
    return {};
  }
  openedInDatagram_ = true;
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

runtime::Error ConnectionCore::HandleFrames(Space s, ByteView payload, runtime::TimePoint now, bool& ackEliciting) {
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
        events_.streams = true;
        break;
      }
      case FrameType::MaxData: peerMaxData_ = std::max(peerMaxData_, f->maximum); break;
      case FrameType::MaxStreamsBidi:
        peerMaxBidi_ = std::max(peerMaxBidi_, f->maximum);
        events_.streams = true;
        break;
      case FrameType::MaxStreamsUni:
        peerMaxUni_ = std::max(peerMaxUni_, f->maximum);
        events_.streams = true;
        break;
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
          // A peer that ends the connection with an application error
          // before the handshake is confirmed sends the close in every
          // space it still has keys for, and outside 1-RTT the code and
          // reason give way to a bare APPLICATION_ERROR. The 1-RTT close,
          // which names them, usually follows in the same datagram: the
          // rest of the datagram is read first, and that close wins.
          if (f->errorCode == uint64_t(TransportErrorCode::ApplicationError)) {
            if (!peerAppErrorClose_) peerAppErrorClose_ = std::move(err);
            return {};
          }
        }
        Close(err, false, false, 0, "");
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
        if (datagramsIn_.size() < (datagramsHandled_ ? kMaxDatagramsPerTurn : kMaxDatagramsQueued)) {
          datagramsIn_.emplace_back(f->data.begin(), f->data.end());
          events_.queues = true;
        }
        break;
      default: break;
    }
  }
  return {};
}

uint64_t ConnectionCore::PeerStreamWindow(uint64_t id) const {
  if (!IsBidi(id)) return peer_.initialMaxStreamDataUni;
  return IsLocal(id) ? peer_.initialMaxStreamDataBidiRemote : peer_.initialMaxStreamDataBidiLocal;
}

ConnectionCore::StreamState* ConnectionCore::GetOrOpenPeerStream(uint64_t id, runtime::Error& err) {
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
    if (bidi || !uniHandled_) (bidi ? acceptBidi_ : acceptUni_).push_back(sid);
    streams_.emplace(sid, std::move(st));
  }
  opened = count;
  events_.queues = true;
  return streams_[id].get();
}

runtime::Error ConnectionCore::HandleStreamFrame(const Frame& f) {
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
  events_.streams = true;
  return {};
}

void ConnectionCore::NoteUniNews(StreamState& st) {
  if (!uniHandled_ || IsLocal(st.id) || IsBidi(st.id) || st.news) return;
  st.news = true;
  uniNews_.push_back(st.id);
}

void ConnectionCore::HandleUniStreams() {
  uniHandled_ = true;
  for (uint64_t id : acceptUni_) {
    auto it = streams_.find(id);
    if (it != streams_.end()) NoteUniNews(*it->second);
  }
  acceptUni_.clear();
  if (!uniNews_.empty()) events_.send = true;
}

std::vector<uint64_t> ConnectionCore::TakeUniNews() {
  std::vector<uint64_t> news;
  news.swap(uniNews_);
  for (uint64_t id : news) {
    auto it = streams_.find(id);
    if (it != streams_.end()) it->second->news = false;
  }
  return news;
}

void ConnectionCore::MaybeForget(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& st = *it->second;
  bool readDone = !st.canRead || st.in.Finished() || st.readErr;
  bool writeDone = !st.canWrite || st.resetAcked || st.out.AllAcked();
  if (st.userClosed && readDone && writeDone && !st.resetPending && !st.stopPending && !st.sendMaxStreamData) {
    streams_.erase(it);
    // A peer stream frees its slot only now that its state is gone. Were
    // the slot granted when the application closed the stream, a peer that
    // withholds the acknowledgement of our STOP_SENDING could open stream
    // after stream while every closed one stayed tracked here.
    if (!IsLocal(id)) {
      if (IsBidi(id)) {
        maxIncomingBidi_++;
        sendMaxStreamsBidi_ = true;
      } else {
        maxIncomingUni_++;
        sendMaxStreamsUni_ = true;
      }
      events_.send = true;
    }
  }
}

bool ConnectionCore::StreamDataPending() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& kv) {
    return kv.second->canWrite && !kv.second->resetSent && kv.second->out.HasPending(~uint64_t{0});
  });
}

void ConnectionCore::OnAcked(const SentPacket& p) {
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
  // Room in a send buffer for a writer that waits.
  events_.streams = true;
}

void ConnectionCore::OnLost(const SentPacket& p) {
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
    if (it != streams_.end() && !it->second->userClosed) it->second->sendMaxStreamData = true;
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

// Builds what is due, one datagram after another, each holding a packet
// per space that has something (Initial first), within the congestion
// window and the pacer's budget, in place in out's buffer.
void ConnectionCore::Send(runtime::TimePoint now, SendBatch& out) {
  if (closed_) return;
  OnTimers(now);
  if (closed_) return;
  size_t maxSize = MaxDatagramSize();
  pacingHeld_ = false;
  sendMore_ = false;
  lastSend_ = now;
  for (;;) {
    if (out.Full()) {
      sendMore_ = true;
      break;
    }
    size_t start = out.buf_.size();
    bool anyElicit = false, hasInitial = false;
    for (Space s : {Space::Initial, Space::Handshake, Space::Application}) {
      if (out.buf_.size() - start + 64 > maxSize) break;
      bool elicit = false;
      // The client pads datagrams that carry an Initial to 1200 bytes: the
      // last packet built takes the padding.
      bool probe = probesPending_ > 0 && probeSpace_ == s;
      if (BuildPacket(s, out.buf_, start, maxSize, now, probe, elicit)) {
        if (s == Space::Initial) hasInitial = true;
        anyElicit |= elicit;
        if (probe && elicit) probesPending_--;
        if (s == Space::Handshake && !levels_[0]->dropped) DropSpace(Space::Initial);
      }
    }
    if (out.buf_.size() == start) break;
    if (hasInitial && out.buf_.size() - start < kMinInitialDatagramSize) {
      // Zeros after the packets read as padding of no packet; the server
      // drops them. Only reached when the Initial packet itself could not
      // be padded (BuildPacket pads it when it is alone).
      out.buf_.resize(start + kMinInitialDatagramSize, 0);
    }
    out.ends_.push_back(out.buf_.size());
    stats_.datagramsSent++;
    if (anyElicit) lastAckElicitingSent_ = now;
  }
}

bool ConnectionCore::BuildPacket(Space s, Bytes& buf, size_t datagramStart, size_t maxSize, runtime::TimePoint now,
                                 bool probe, bool& elicit) {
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
  // Everything below is in buf's own offsets: the packet starts at the
  // buffer's end, and is cut off again if nothing goes in it.
  const size_t start = buf.size();
  const size_t room = maxSize - (start - datagramStart);
  PacketNumber pn = nextPn_[size_t(s)];
  size_t pnLen = PacketNumberLen(pn, recovery_.LargestAcked(s));
  size_t pnOffset = zeroRtt ? AppendLongHeader(buf, PacketType::ZeroRTT, dcid_, scid_, {}, pn, pnLen)
                    : s == Space::Application
                        ? AppendShortHeader(buf, dcid_, pn, pnLen, keyPhase_ != 0)
                        : AppendLongHeader(buf, s == Space::Initial ? PacketType::Initial : PacketType::Handshake,
                                           dcid_, scid_, token_, pn, pnLen);
  const size_t headerEnd = buf.size();
  const size_t overhead = keys->Overhead();
  if (headerEnd - start + overhead + 32 > room) {
    buf.resize(start);
    return false;
  }
  const size_t limit = start + room - overhead;  // where the payload must end
  bool ackDue = lvl.acks.AckDue(now);
  bool canSendEliciting = probe || cc_->CanSend(recovery_.BytesInFlight());
  bool pacingOk = probe || cc_->HasPacingBudget(now);
  if (canSendEliciting && !pacingOk) pacingHeld_ = true;
  bool sending = canSendEliciting && pacingOk;

  // The ACK frame is built aside first: it rides on a packet that leaves
  // anyway, and a packet of its own goes only when one is due (on every
  // second ack-eliciting packet, or max_ack_delay after the first).
  ackScratch_.clear();
  if (!zeroRtt && lvl.acks.HasUnacked() && (ackDue || sending)) {
    AppendAck(ackScratch_, lvl.acks.Ranges(),
              s == Space::Application ? lvl.acks.AckDelay(now, kOurAckDelayExponent) : 0);
    if (ackScratch_.size() + 16 > limit - buf.size()) ackScratch_.clear();
  }
  const size_t frameLimit = limit - ackScratch_.size();
  std::shared_ptr<SentFrames> sf;
  auto frames = [&]() -> SentFrames& {
    if (!sf) sf = std::make_shared<SentFrames>();
    return *sf;
  };
  if (sending) {
    // CRYPTO data.
    while (buf.size() + 16 < frameLimit) {
      size_t maxLen = frameLimit - buf.size() - 16;
      auto c = lvl.cryptoOut.NextRange(maxLen, ~uint64_t{0});
      if (!c || c->len == 0) break;
      AppendCryptoHeader(buf, c->offset, c->len);
      size_t at = buf.size();
      buf.resize(at + c->len);
      lvl.cryptoOut.CopyOut(*c, buf.data() + at);
      frames().crypto.push_back({s, c->offset, c->len});
      elicit = true;
    }
    if (s == Space::Application) {
      while (!zeroRtt && !controlFrames_.empty() && buf.size() + controlFrames_.front().size() < frameLimit) {
        AppendBytes(buf, controlFrames_.front());
        controlFrames_.pop_front();
        elicit = true;
      }
      if (sendMaxData_ && buf.size() + 16 < frameLimit) {
        AppendMaxData(buf, maxData_);
        sendMaxData_ = false;
        frames().maxData = true;
        elicit = true;
      }
      if (sendMaxStreamsBidi_ && buf.size() + 16 < frameLimit) {
        AppendMaxStreams(buf, true, maxIncomingBidi_);
        sendMaxStreamsBidi_ = false;
        frames().maxStreamsBidi = true;
        elicit = true;
      }
      if (sendMaxStreamsUni_ && buf.size() + 16 < frameLimit) {
        AppendMaxStreams(buf, false, maxIncomingUni_);
        sendMaxStreamsUni_ = false;
        frames().maxStreamsUni = true;
        elicit = true;
      }
      for (auto& [id, st] : streams_) {
        if (buf.size() + 32 >= frameLimit) break;
        if (st->sendMaxStreamData) {
          AppendMaxStreamData(buf, id, st->advertised);
          st->sendMaxStreamData = false;
          frames().maxStreamData.push_back(id);
          elicit = true;
        }
        if (st->resetPending) {
          AppendResetStream(buf, id, st->resetCode, st->out.SentEnd());
          st->resetPending = false;
          st->resetSent = true;
          frames().resets.push_back(id);
          elicit = true;
        }
        if (st->stopPending) {
          AppendStopSending(buf, id, st->stopCode);
          st->stopPending = false;
          frames().stops.push_back(id);
          elicit = true;
        }
      }
      while (!datagramsOut_.empty() && buf.size() + datagramsOut_.front().size() + 8 < frameLimit) {
        AppendDatagram(buf, datagramsOut_.front());
        datagramsOut_.pop_front();
        elicit = true;
      }
      for (auto& [id, st] : streams_) {
        if (st->resetSent || !st->canWrite) continue;
        while (buf.size() + 24 < frameLimit) {
          uint64_t connRoom = peerMaxData_ > sentData_ ? peerMaxData_ - sentData_ : 0;
          uint64_t sendLimit = std::min(st->peerMax, st->out.SentEnd() + connRoom);
          size_t maxLen = frameLimit - buf.size() - StreamFrameHeaderLen(id, st->out.SentEnd() + 1, 1 << 14);
          uint64_t sentBefore = st->out.SentEnd();
          auto c = st->out.NextRange(maxLen, sendLimit);
          if (!c) break;
          AppendStreamHeader(buf, id, c->offset, c->len, c->fin);
          size_t at = buf.size();
          buf.resize(at + c->len);
          st->out.CopyOut(*c, buf.data() + at);
          sentData_ += st->out.SentEnd() - sentBefore;
          frames().streams.push_back({id, c->offset, c->len, c->fin});
          elicit = true;
          if (c->len == 0) break;
        }
      }
    }
    if (!elicit && (pingPending_[size_t(s)] || probe)) {
      AppendPing(buf);
      elicit = true;
    }
    // Any ack-eliciting packet does what a pending PING would.
    if (elicit) pingPending_[size_t(s)] = false;
  }
  PacketNumber ackedInAck = kInvalidPacketNumber;
  if (!ackScratch_.empty() && (elicit || ackDue)) {
    AppendBytes(buf, ackScratch_);
    if (!elicit && s == Space::Application && lvl.acks.ElicitingSinceAck() < 2) stats_.loneAcksSent++;
    lvl.acks.OnAckSent();
    ackedInAck = lvl.acks.Ranges().front().largest;
  }
  if (buf.size() == headerEnd) {
    buf.resize(start);
    return false;
  }
  // Enough bytes after the packet number for a header protection sample;
  // a lone client Initial fills the datagram to 1200 bytes.
  size_t padTo = headerEnd + (4 > pnLen ? 4 - pnLen : 0);
  if (s == Space::Initial && start == datagramStart) {
    padTo = std::max(padTo, std::min(limit, datagramStart + kMinInitialDatagramSize - overhead));
  }
  bool padded = false;
  if (buf.size() < padTo) {
    AppendPadding(buf, padTo - buf.size());
    padded = true;
  }
  if (s != Space::Application || zeroRtt) FinishLongHeader(buf, pnOffset, overhead);
  buf.resize(buf.size() + overhead);
  if (keys->ProtectInPlace(std::span<uint8_t>(buf).subspan(start), pnOffset - start, pnLen, pn)) {
    buf.resize(start);
    return false;
  }
  nextPn_[size_t(s)]++;
  if (zeroRtt) stats_.zeroRttPacketsSent++;
  stats_.packetsSent++;
  if (!elicit) stats_.ackOnlyPacketsSent++;
  SentPacket sp;
  sp.pn = pn;
  sp.timeSent = now;
  sp.size = buf.size() - start;
  sp.ackEliciting = elicit;
  sp.inFlight = elicit || padded;
  sp.largestAckedInAck = ackedInAck;
  if (elicit) sp.frames = std::move(sf);
  recovery_.OnPacketSent(s, std::move(sp));
  return true;
}

void ConnectionCore::Close(runtime::Error err, bool sendClose, bool application, uint64_t code, std::string reason) {
  if (closed_) return;
  closed_ = true;
  closeErr_ = err ? err : runtime::ErrClosed;
  events_.streams = events_.queues = true;
  if (!sendClose) return;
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
    if (!keys->Protect(pkt, pnOffset, pnLen, pn)) closeDatagram_ = std::move(pkt);
    break;
  }
}

bool ConnectionCore::Flushed() const {
  if (!datagramsOut_.empty() || !controlFrames_.empty() || sendMaxData_) return false;
  for (const auto& [id, st] : streams_) {
    if (st->resetPending || st->stopPending) return false;
    if (!st->canWrite || st->resetSent) continue;
    if (st->out.HasPending(~uint64_t{0}) || st->out.Buffered() > 0) return false;
  }
  return true;
}

utls::ConnectionState ConnectionCore::TLSState() const { return tls_ ? tls_->State() : utls::ConnectionState{}; }

runtime::Result<Bytes> ConnectionCore::ExportKeyingMaterial(std::string_view label, ByteView context, size_t len) {
  if (!tls_) return runtime::Error::New("quic: no TLS session");
  return tls_->ExportKeyingMaterial(label, context, len);
}

void ConnectionCore::SetCongestionControl(SendAlgorithmPtr cc) {
  cc->SetRTTStatsProvider(&rtt_);
  cc->SetMaxDatagramSize(MaxDatagramSize());
  cc_ = std::move(cc);
  recovery_.SetCongestionController(cc_.get());
}

uint64_t ConnectionCore::MaxDatagramPayload() const {
  if (!cfg_.enableDatagrams || !havePeerParams_ || peer_.maxDatagramFrameSize == 0) return 0;
  // Short header (1 + connection ID + up to 4 packet number bytes), the
  // AEAD tag and a DATAGRAM frame header with a two-byte length.
  size_t overhead = 1 + dcid_.size() + 4 + 16 + 3;
  size_t mds = MaxDatagramSize();
  uint64_t fit = mds > overhead ? mds - overhead : 0;
  return std::min<uint64_t>(fit, peer_.maxDatagramFrameSize > 3 ? peer_.maxDatagramFrameSize - 3 : 0);
}

runtime::Error ConnectionCore::QueueDatagram(ByteView payload) {
  if (closed_) return closeErr_;
  uint64_t max = MaxDatagramPayload();
  if (max == 0) return runtime::Error::New("quic: datagrams are not enabled on this connection");
  if (payload.size() > max) {
    auto d = std::make_shared<DatagramTooLargeDetail>();
    d->maxPayload = max;
    return runtime::Error::WithDetail(fmt::format("quic: DATAGRAM frame too large (max {} bytes)", max), d);
  }
  // Datagrams are unreliable: a full queue drops the oldest.
  if (datagramsOut_.size() >= kMaxDatagramsQueued) datagramsOut_.pop_front();
  datagramsOut_.emplace_back(payload.begin(), payload.end());
  events_.send = true;
  return {};
}

std::optional<Bytes> ConnectionCore::TakeDatagram() {
  if (datagramsIn_.empty()) return std::nullopt;
  Bytes b = std::move(datagramsIn_.front());
  datagramsIn_.pop_front();
  return b;
}

std::deque<Bytes> ConnectionCore::TakeDatagrams() {
  std::deque<Bytes> all;
  all.swap(datagramsIn_);
  return all;
}

// Streams.

runtime::Result<uint64_t> ConnectionCore::OpenStream(bool bidi) {
  if (closed_) return closeErr_;
  if (!CanOpenStream(bidi)) return ErrTooManyStreams();
  uint64_t id;
  std::unique_ptr<StreamState> st;
  if (bidi) {
    id = nextBidi_;
    nextBidi_ += 4;
    st = std::make_unique<StreamState>(id, true, true, cfg_.streamReceiveWindow, &segments_);
  } else {
    id = nextUni_;
    nextUni_ += 4;
    st = std::make_unique<StreamState>(id, false, true, 0, &segments_);
  }
  st->peerMax = PeerStreamWindow(id);
  streams_.emplace(id, std::move(st));
  return id;
}

bool ConnectionCore::CanOpenStream(bool bidi) const {
  return bidi ? nextBidi_ / 4 < peerMaxBidi_ : nextUni_ / 4 < peerMaxUni_;
}

std::optional<uint64_t> ConnectionCore::TakeAccepted(bool bidi) {
  auto& q = bidi ? acceptBidi_ : acceptUni_;
  if (q.empty()) return std::nullopt;
  uint64_t id = q.front();
  q.pop_front();
  return id;
}

ConnectionCore::IoStatus ConnectionCore::StreamRead(uint64_t id, std::span<uint8_t> p) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return {0, runtime::ErrClosed};
  auto& st = *it->second;
  if (!st.canRead) return {0, runtime::Error::New("quic: read on a send-only stream")};
  if (st.readErr) return {0, st.readErr};
  if (p.empty()) return {};
  if (st.in.Readable() > 0) {
    size_t n = st.in.Read(p);
    consumedData_ += n;
    // Move the windows once half of them is used.
    if (st.advertised - st.in.ReadOffset() < st.window / 2 && !st.in.FinalSize()) {
      st.advertised = st.in.ReadOffset() + st.window;
      st.in.SetLimit(st.advertised);
      st.sendMaxStreamData = true;
      events_.send = true;
    }
    if (maxData_ - consumedData_ < cfg_.connectionReceiveWindow / 2) {
      maxData_ = consumedData_ + cfg_.connectionReceiveWindow;
      sendMaxData_ = true;
      events_.send = true;
    }
    return {n, {}};
  }
  if (st.in.Finished()) return {0, runtime::ErrEOF};
  if (closed_) return {0, closeErr_};
  return {0, {}, true};
}

ConnectionCore::IoStatus ConnectionCore::StreamWrite(uint64_t id, std::span<const uint8_t> p) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return {0, runtime::ErrClosed};
  auto& st = *it->second;
  if (!st.canWrite) return {0, runtime::Error::New("quic: write on a receive-only stream")};
  if (st.writeErr) return {0, st.writeErr};
  if (st.out.FinQueued()) return {0, runtime::ErrClosed};
  if (closed_) return {0, closeErr_};
  if (st.out.Buffered() >= kStreamWriteBuffer) return {0, {}, true};
  size_t n = std::min(p.size(), kStreamWriteBuffer - st.out.Buffered());
  st.out.Write(p.first(n));
  events_.send = true;
  return {n, {}};
}

void ConnectionCore::StreamCloseWrite(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->canWrite) return;
  if (!it->second->out.FinQueued() && !it->second->resetSent) {
    it->second->out.Finish();
    events_.send = true;
  }
}

void ConnectionCore::StreamClose(uint64_t id) {
  StreamCloseWrite(id);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& st = *it->second;
  if (!st.userClosed) {
    st.userClosed = true;
    // No more credit for a stream nobody reads: a window update still
    // pending would only keep its state alive.
    st.sendMaxStreamData = false;
    if (st.canRead && !st.in.Finished() && !st.readErr) {
      st.readErr = runtime::ErrClosed;
      st.stopPending = true;
      st.stopCode = 0;
    } else if (!st.readErr) {
      st.readErr = runtime::ErrClosed;
    }
    events_.streams = events_.send = true;
  }
  MaybeForget(id);
}

void ConnectionCore::StreamCancelWrite(uint64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->canWrite) return;
  auto& st = *it->second;
  if (!st.resetSent && !st.out.AllAcked()) {
    st.resetPending = true;
    st.resetCode = code;
  }
  if (!st.writeErr) st.writeErr = StreamError(id, code, false);
  events_.streams = events_.send = true;
}

void ConnectionCore::StreamCancelRead(uint64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->canRead) return;
  auto& st = *it->second;
  if (!st.in.Finished()) {
    st.stopPending = true;
    st.stopCode = code;
  }
  if (!st.readErr) st.readErr = StreamError(id, code, false);
  events_.streams = events_.send = true;
}

}  // namespace zantor::platform::quic
