/*
 * Carries sessions over one UDP socket, one segment to a datagram. RunEventLoop reads through
 * readOneSegment, and handleDatagram checks each datagram, opens its metadata and parses the rest;
 * the segment then goes to deliver in the base class. A client has one cipher for its server,
 * while a server finds the cipher by trying the peer's sessions and then the user registry.
 * Sessions send through writeOneSegment, one at a time under sendMutex_. Close fires done_ and
 * wakes the reader, and the loop closes the socket as it leaves.
 */
#include "protocol/mieru/protocol/underlay_packet.h"

#include <algorithm>
#include <fmt/format.h>

#include "protocol/mieru/common/clock.h"
#include "protocol/mieru/log/log.h"
#include "protocol/mieru/metrics/metrics.h"
#include "protocol/mieru/protocol/lowentropy.h"
#include "protocol/mieru/protocol/session.h"
#include "protocol/mieru/protocol/values.h"
#include "protocol/mieru/replay/replay.h"
#include "protocol/mieru/stderror/stderror.h"
#include "runtime/errorf.h"

namespace zantor::protocol::mieru::protocol {

using runtime::Error;
using runtime::Errorf;

namespace {
constexpr size_t kTagLen = cipher::kDefaultOverhead;
// The most that one read can take from a datagram.
constexpr size_t kReadBufferLen = 1500;
constexpr int kSessionMetaOverhead = 88;  // nonce, sealed metadata, payload tag

// The 16-byte form of a packet address's IP (IPv4 mapped into IPv6).
std::optional<std::array<uint8_t, 16>> ip16(const net::Addr& a) {
  // An address without a usable IP gives nullopt. isSamePacketAddr sorts out addresses with no IP
  // before it compares these results.
  if (!a.IsIP()) return std::nullopt;
  Source s = SourceFromAddr(a);
  if (!s.valid) return std::nullopt;
  return s.key;
}
}  // namespace

// The prefix test treats udp, udp4 and udp6 as one family, compared by port and 16-byte IP, so an
// IPv4 address equals its mapped form. Two UDP addresses without an IP are equal whatever their
// ports; one with and one without are not. Other networks are compared as text.
bool isSamePacketAddr(const net::Addr& a, const net::Addr& b) {
  const bool au = a.network.rfind("udp", 0) == 0, bu = b.network.rfind("udp", 0) == 0;
  if (au && bu) {
    const bool aNone = !a.IsIP(), bNone = !b.IsIP();
    if (aNone || bNone) return aNone && bNone;
    return a.addrPort.port == b.addrPort.port && ip16(a) == ip16(b);
  }
  return a.String() == b.String();
}

PacketUnderlay::PacketUnderlay(net::PacketConnPtr conn, bool isClient, int mtu,
                               std::shared_ptr<const appctl::TrafficPattern> pattern)
    : baseUnderlay(isClient, mtu, std::move(pattern)), conn_(std::move(conn)) {}

// Client form. A delegating constructor can't initialise members itself, so the server address and
// the cipher are assigned in the body.
PacketUnderlay::PacketUnderlay(net::PacketConnPtr conn, int mtu, net::Addr server, cipher::BlockCipherPtr block,
                               std::shared_ptr<const appctl::TrafficPattern> pattern)
    : PacketUnderlay(std::move(conn), true, mtu, std::move(pattern)) {
  serverAddr_ = std::move(server);
  block_ = std::move(block);
  scheduler_.SetRemainingTime(kClientPacketUnderlayLifetime);
}

// Leaves block_ and serverAddr_ unset: a server has many peers, so writeOneSegment takes the
// cipher from the segment or its session, and the address from its caller.
std::shared_ptr<PacketUnderlay> PacketUnderlay::NewServerPacketUnderlay(
    net::PacketConnPtr conn, int mtu, std::shared_ptr<const appctl::TrafficPattern> pattern,
    std::shared_ptr<Registry> users) {
  auto u = std::shared_ptr<PacketUnderlay>(new PacketUnderlay(std::move(conn), false, mtu, std::move(pattern)));
  u->serverUsers_ = std::move(users);
  return u;
}

runtime::Result<std::shared_ptr<PacketUnderlay>> PacketUnderlay::NewPacketUnderlay(
    const runtime::Context& ctx, apis::common::PacketDialer& dialer, apis::common::DNSResolver& resolver,
    std::string_view network, std::string_view addr, int mtu, cipher::BlockCipherPtr block,
    std::shared_ptr<const appctl::TrafficPattern> pattern) {
  if (network != "udp" && network != "udp4" && network != "udp6")
    return Errorf("network {} is not supported by packet underlay", network);
  // Datagrams can be lost or arrive out of order, so each must open without any state left by the
  // one before.
  if (!block || !block->IsStateless()) return Error::New("packet underlay block cipher must be stateless");
  auto r = apis::common::ResolveUDPAddr(ctx, resolver, network, addr);
  if (!r) return Error::Wrap(r.error(), "ResolveUDPAddr() failed");
  // The port is checked before it is narrowed to 16 bits; 65536 would otherwise turn into 0.
  if (!r->ip.IsValid() || r->port <= 0 || r->port > 65535)
    return Errorf("ResolveUDPAddr() failed: {} is not a server address", r->String());
  const net::Addr server = net::Addr::Udp({r->ip, static_cast<uint16_t>(r->port)});
  auto c = dialer.ListenPacket(ctx, network, "", server.String());
  if (!c) return Error::Wrap(c.error(), "ListenPacket() failed");
  return std::make_shared<PacketUnderlay>(std::move(*c), mtu, server, std::move(block), std::move(pattern));
}

std::string PacketUnderlay::String() const {
  if (!conn_) return "PacketUnderlay{}";
  if (isClient_)
    return fmt::format("PacketUnderlay{{local={}, remote={}, mtu={}}}", LocalAddr().String(), RemoteAddr().String(),
                       mtu_);
  return fmt::format("PacketUnderlay{{local={}, mtu={}}}", LocalAddr().String(), mtu_);
}

net::Addr PacketUnderlay::LocalAddr() const {
  return conn_ ? conn_->LocalAddr() : net::Addr{};
}

// Empty on a server, where one socket talks to many peers.
net::Addr PacketUnderlay::RemoteAddr() const {
  return isClient_ ? serverAddr_ : net::Addr{};
}

Error PacketUnderlay::AddSession(const SessionPtr& s, const net::Addr& remote) {
  // A closed underlay would leave the session attached to a socket nobody
  // reads: refused, as the stream underlay does.
  std::lock_guard lk(closeMutex_);
  if (done_->Fired()) return errClosedPipe();
  // The session must be in the table before its tasks start, since on a server sending a segment
  // may look up the session's cipher there.
  if (Error e = addSessionBase(s, remote)) return e;
  return startSession(s, remote, TransportProtocol::UDPTransport);
}

// closeMutex_ is held throughout, which keeps AddSession from inserting a session after closeBase
// has copied the table; that session would be dropped without being closed. The socket itself is
// closed by RunEventLoop on its way out.
Error PacketUnderlay::Close() {
  std::lock_guard lk(closeMutex_);
  if (done_->Fired()) return {};
  log::Debugf("Closing {}", String());
  // The reader waits in the socket: a deadline of now wakes it. It is set
  // again once done has fired, since a reader that looked at done before
  // may have armed a later deadline in between.
  conn_->SetReadDeadline(runtime::Now());
  closeBase();
  conn_->SetReadDeadline(runtime::Now());
  return {};
}

// Works on a copy of the table because RemoveSession locks mapMu_ itself, and a std::mutex can't
// be locked twice by one thread.
void PacketUnderlay::cleanSessionsAt(int64_t nowMicro) {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lk(mapMu_);
    for (auto& [id, s] : sessionMap_) all.push_back(s);
  }
  for (auto& s : all) {
    if (s->ClosedSignal()->Fired()) {
      log::Debugf("Found closed {}", s->String());
      if (Error e = RemoveSession(s)) log::Debugf("{} RemoveSession() failed: {}", String(), e.Text());
      // Skips the idle test, which could otherwise remove the same session a second time.
      continue;
    }
    // Both times are in microseconds. A session idle for exactly the limit stays until a later
    // pass.
    if (nowMicro - s->LastRXTime() > kPacketSessionIdleMicros) {
      log::Debugf("Found idle {}", s->String());
      if (Error e = RemoveSession(s)) log::Debugf("{} RemoveSession() failed: {}", String(), e.Text());
    }
  }
}

// Builds the whole datagram in memory and sends it with one WriteTo. It also writes the padding
// lengths, and for low entropy the mask, into the segment's metadata, so the segment is changed by
// sending.
Error PacketUnderlay::writeOneSegment(segment& s, const net::Addr* peer) {
  if (!s.meta) return stderror::NullPointer;
  const net::Addr to = peer ? *peer : net::Addr{};
  if (isClient_ && !isSamePacketAddr(to, serverAddr_))
    return Errorf("can't write to {}, server address is {}", to.String(), serverAddr_.String());
  std::lock_guard lk(sendMutex_);

  // A client has a single cipher. On a server the segment's own cipher wins, which lets
  // answerUnknownSession reply where there is no session to look up; otherwise the session in the
  // table supplies it.
  cipher::BlockCipherPtr c;
  if (isClient_) {
    c = block_;
  } else if (s.block) {
    c = s.block;
  } else {
    const bool known = dynamic_cast<sessionStruct*>(s.meta.get()) || dynamic_cast<dataAckStruct*>(s.meta.get());
    if (!known) return Errorf("{} SessionID() failed: {}", s.String(), stderror::Unsupported.Text());
    auto session = findSession(s.SessionID());
    if (!session) return Errorf("session {} not found", s.SessionID());
    c = session->Block();
    // Wraps NotReady so that a caller can tell this passing state from a lasting failure.
    if (!c) return Error::Wrap(stderror::NotReady, fmt::format("{} cipher block is not ready, please try again later", s.String()));
  }
  if (!c) return Errorf("{} cipher block is not ready", s.String());

  const auto& traffic = metrics::Traffic();
  Bytes buf;
  size_t padding = 0;
  bool lowEntropy = false;
  int64_t lowEntropyPadding = 0;
  if (auto* ss = dynamic_cast<sessionStruct*>(s.meta.get())) {
    // Session segments are padded only at the end, so the prefix size passed here is 0.
    const int limit = maxPaddingSizeWithTrafficPattern(mtu_, kTransportUDP, ss->payloadLen, 0, trafficPattern_.get(), 1);
    // The second argument is the datagram's size before padding: a payload of 100 bytes counts as
    // 188.
    auto opts = buildRecommendedPaddingOpts(limit, ss->payloadLen + kSessionMetaOverhead, c->BlockContext().UserName);
    Bytes suffix = newPadding(opts.maxLen, opts.ascii ? &*opts.ascii : nullptr, opts.entropy ? &*opts.entropy : nullptr);
    // Must be set before Marshal, because the receiver checks the datagram's size against the
    // sealed value. The field has one byte, so the padding must not exceed 255 bytes.
    ss->suffixLen = static_cast<uint8_t>(suffix.size());
    if (log::TraceEnabled()) log::Tracef("{} is sending {}", String(), s.String());
    // An empty payload has no sealed region at all, not even a tag, and parseSessionSegment counts
    // on that.
    const size_t payloadRegion = ss->payloadLen > 0 ? s.payload.size() + kTagLen : 0;
    buf.resize(kMinDatagramLen + payloadRegion + suffix.size());
    auto n = c->Encrypt(buf, ss->Marshal());
    if (!n) return Error::Wrap(n.error(), "Encrypt() failed");
    size_t at = *n;
    if (payloadRegion > 0) {
      // Encrypt has left its nonce at the front of buf. The payload is sealed with that nonce, so
      // the datagram carries just one, and the receiver passes the same bytes to DecryptWithNonce.
      auto p = c->EncryptWithNonce(std::span(buf).subspan(at), std::span(buf).first(cipher::kDefaultNonceSize), s.payload);
      if (!p) return Error::Wrap(p.error(), "EncryptWithNonce() failed");
      at += *p;
    }
    std::copy(suffix.begin(), suffix.end(), buf.begin() + static_cast<ptrdiff_t>(at));
    buf.resize(at + suffix.size());
    padding = suffix.size();
  } else if (auto* d = dynamic_cast<dataAckStruct*>(s.meta.get())) {
    lowEntropy = isLowEntropyProtocol(static_cast<uint8_t>(d->base.protocol));
    if (lowEntropy) {
      // Comes before Marshal below, which must see the mask that this call draws.
      if (Error e = prepareLowEntropyDataAckForSend(d, s.payload.size()))
        return Error::Wrap(e, "prepare low entropy payload failed");
    }
    asciiPaddingOpts plain{0};
    Bytes prefix = newPadding(
        maxPaddingSizeWithTrafficPattern(mtu_, kTransportUDP, d->payloadLen, 0, trafficPattern_.get(), 0), &plain,
        nullptr);
    // The prefix's size goes into the limit for the suffix, so the two share one allowance. The
    // prefix therefore has to be made first.
    Bytes suffix = newPadding(maxPaddingSizeWithTrafficPattern(mtu_, kTransportUDP, d->payloadLen,
                                                               static_cast<int>(prefix.size()), trafficPattern_.get(), 1),
                              &plain, nullptr);
    // Both lengths are sealed with the metadata, so they are set before Marshal; the receiver
    // needs prefixLen to find where the payload starts.
    d->prefixLen = static_cast<uint8_t>(prefix.size());
    d->suffixLen = static_cast<uint8_t>(suffix.size());
    if (log::TraceEnabled()) log::Tracef("{} is sending {}", String(), s.String());
    // The head is kept apart from buf because the prefix padding has to go between it and the
    // payload.
    Bytes head(kMinDatagramLen);
    auto n = c->Encrypt(head, d->Marshal());
    if (!n) return Error::Wrap(n.error(), "Encrypt() failed");
    Bytes region;
    if (d->payloadLen > 0 || !s.payload.empty()) {
      Bytes sealed(s.payload.size() + kTagLen);
      auto p = c->EncryptWithNonce(sealed, std::span(head).first(cipher::kDefaultNonceSize), s.payload);
      if (!p) return Error::Wrap(p.error(), "EncryptWithNonce() failed");
      // The low-entropy step works on sealed bytes, so it follows encryption here and precedes
      // decryption in parseDataAckSegment.
      if (lowEntropy) {
        auto enc = encodeLowEntropyEncryptedPayload(sealed, d);
        if (!enc) return Error::Wrap(enc.error(), "encode low entropy payload failed");
        region = std::move(*enc);
      } else {
        region = std::move(sealed);
      }
    }
    // The order on the wire is head, prefix, payload region, suffix. parseDataAckSegment takes
    // them off in the same order.
    buf.reserve(head.size() + prefix.size() + region.size() + suffix.size());
    buf.insert(buf.end(), head.begin(), head.end());
    buf.insert(buf.end(), prefix.begin(), prefix.end());
    buf.insert(buf.end(), region.begin(), region.end());
    buf.insert(buf.end(), suffix.begin(), suffix.end());
    padding = prefix.size() + suffix.size();
    // Low-entropy encoding can make the payload longer than its plaintext, so the finished size is
    // checked before anything is sent.
    if (lowEntropy && buf.size() > static_cast<size_t>(mtu_))
      return Errorf("low entropy datagram length {} exceeds MTU {}", buf.size(), mtu_);
    // The bytes added by the encoding: with payloadLen 800 and extractedPayloadLen 600, 200 are
    // counted.
    if (lowEntropy) lowEntropyPadding = int64_t{d->payloadLen} - d->extractedPayloadLen;
  } else {
    return stderror::InvalidArgument;
  }

  auto w = conn_->WriteTo(buf, to);
  if (w.err) return Error::Wrap(w.err, "WriteTo() failed");
  // Counted only once the write has succeeded, so a failed send leaves the totals alone.
  outBytes_ += static_cast<int64_t>(buf.size());
  (isClient_ ? traffic.UploadBytes : traffic.DownloadBytes)->Add(static_cast<int64_t>(buf.size()));
  traffic.OutputPaddingBytes->Add(static_cast<int64_t>(padding));
  if (lowEntropy) traffic.OutputLowEntropyPaddingBytes->Add(lowEntropyPadding);
  return {};
}

// Returns a segment, an empty Received on a timeout, or an error. The empty result gives
// RunEventLoop its turn to check for shutdown and to clean. Called from the loop only, since
// nextClean_ and readDeadline_ have no lock.
runtime::Result<PacketUnderlay::Received> PacketUnderlay::readOneSegment() {
  while (true) {
    if (done_->Fired()) return errClosedPipe();
    // An idle socket still wakes for the next clean pass, so sessions past
    // their idle time go when it is due, not after the next datagram.
    // Moving a deadline wakes the socket's waiter (a write and a read of
    // its wake-up descriptor and another poll), so one that has not
    // changed, as between clean passes, is not set again per datagram.
    const runtime::TimePoint deadline = std::min(runtime::DeadlineAfter(underlayReadTimeout()), nextClean_);
    if (deadline != readDeadline_) {
      conn_->SetReadDeadline(deadline);
      readDeadline_ = deadline;
    }
    // A Close that came in between has set its deadline after done fired.
    if (done_->Fired()) return errClosedPipe();
    Bytes buf(kReadBufferLen);
    auto r = conn_->ReadFrom(buf);
    if (r.err) {
      // Tested before done_, so the deadline set by Close also ends here as an empty result; the
      // event loop then sees done_ and leaves.
      if (r.err.IsTimeout()) return Received{};
      if (done_->Fired()) return errClosedPipe();
      return Error::Wrap(r.err, "ReadFrom() failed");
    }
    // A null segment means the datagram was dropped, and reading goes on with the next one.
    if (auto seg = handleDatagram(std::span(buf).first(r.n), r.addr)) return Received{std::move(seg), r.addr};
  }
}

// Sessions at another address are skipped before any decryption, and decryption runs on a copy of
// the table so that mapMu_ isn't held meanwhile. A failed attempt just moves on, since sessions at
// one address may have different ciphers.
std::optional<PacketUnderlay::opened> PacketUnderlay::tryDecryptExistingSession(std::span<const uint8_t> head,
                                                                                const net::Addr& peer) {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lk(mapMu_);
    for (auto& [id, s] : sessionMap_) all.push_back(s);
  }
  for (auto& s : all) {
    auto c = s->Block();
    if (!c || !isSamePacketAddr(s->RemoteAddr(), peer)) continue;
    auto m = c->Decrypt(head);
    if (!m) continue;
    // The null last field says that no user discovery took place, so handleDatagram skips its
    // checks for new sessions.
    return opened{std::move(*m), c, s->UserPolicy(), nullptr};
  }
  return std::nullopt;
}

// Turns one datagram into a segment, or returns null to drop it. The order is sender, size, repeat
// check, metadata, payload, and on a server the checks for a new session. No failure here reaches
// the event loop as an error.
segmentPtr PacketUnderlay::handleDatagram(std::span<const uint8_t> d, const net::Addr& peer) {
  const auto& um = underlayMetrics();
  // The socket may be dual-stack and report the server's IPv4 address in
  // its IPv4-mapped form: compared as addresses, not as texts.
  if (isClient_ && !isSamePacketAddr(peer, serverAddr_)) {
    um.UnsolicitedUDP->Add(1);
    log::Tracef("{} received unsolicited packet from {}", String(), peer.String());
    return nullptr;
  }
  // Everything below relies on this: it makes the fixed-size head, and the 16 bytes given to the
  // replay cache, safe to slice.
  if (d.size() < kMinDatagramLen) {
    um.UnderlayMalformedUDP->Add(1);
    log::Tracef("{} received packet from {} with only {} bytes, which is too short", String(), peer.String(),
                d.size());
    return nullptr;
  }
  inBytes_ += static_cast<int64_t>(d.size());
  const auto& traffic = metrics::Traffic();
  (isClient_ ? traffic.DownloadBytes : traffic.UploadBytes)->Add(static_cast<int64_t>(d.size()));
  // Only a server acts on a repeat, so only a server records datagrams (the
  // cache is sized for a server's many peers, not for one client's).
  const bool dup = !isClient_ && replayCacheUDP()->IsDuplicate(d.first(16), peer.String());
  if (dup) replay::Metrics().NewSession->Add(1);

  const auto head = d.first(kMinDatagramLen);
  opened o;
  if (isClient_) {
    const auto& cm = cipher::ClientMetrics();
    cm.DirectDecrypt->Add(1);
    auto m = block_->Decrypt(head);
    if (!m) {
      cm.FailedDirectDecrypt->Add(1);
      log::Tracef("{} Decrypt() failed with packet from {}", String(), peer.String());
      return nullptr;
    }
    o.metadata = std::move(*m);
    o.cipher = block_;
  } else {
    // The peer's own sessions are tried first, so the registry is searched only when none of them
    // opens the head.
    auto existing = tryDecryptExistingSession(head, peer);
    if (existing) {
      o = std::move(*existing);
    } else {
      const auto& sm = cipher::ServerMetrics();
      sm.IterateDecrypt->Add(1);
      auto auth = std::make_shared<Authentication>();
      // This starting error stays in place when there is no registry, and the datagram is then
      // dropped like any that fails to decrypt.
      runtime::Result<Registry::Found> found = Error::New("server user registry is nil");
      if (serverUsers_) found = serverUsers_->Discover(head, false, SourceFromAddr(peer), *auth);
      if (!found) {
        sm.FailedIterateDecrypt->Add(1);
        if (dup)
          log::Debugf("found possible replay attack in {} from {}", String(), peer.String());
        else
          log::Tracef("{} TryDecrypt() failed with packet from {}", String(), peer.String());
        return nullptr;
      }
      // Applied before the cipher is passed on with the segment, so replies sealed with it follow
      // the pattern.
      if (trafficPattern_ && trafficPattern_->nonce) found->cipher->SetNoncePattern(&*trafficPattern_->nonce);
      o.metadata = std::move(found->metadata);
      o.cipher = found->cipher;
      o.policy = std::make_shared<const Policy>(auth->policy);
      o.auth = std::move(auth);
    }
    // A repeat that did open stops here, before its payload is parsed or any session sees it.
    if (dup) {
      replay::Metrics().NewSessionDecrypted->Add(1);
      log::Debugf("found possible replay attack with payload decrypted in {} from {}", String(), peer.String());
      return nullptr;
    }
  }
  // Checked before the first byte is read as the protocol type.
  if (o.metadata.size() != kMetadataLen) {
    log::Debugf("decrypted metadata size {} is unexpected", o.metadata.size());
    return nullptr;
  }

  // The nonce at the front serves the payload as well as the metadata; what follows the head is
  // payload and padding.
  const auto nonce = d.first(cipher::kDefaultNonceSize);
  const auto rest = d.subspan(kMinDatagramLen);
  const uint8_t t = o.metadata[0];
  segmentPtr seg;
  // The type picks the metadata layout: 2 to 5 are session segments, 6 to 11 data and ack
  // segments. Others, such as 1 or 12, are dropped.
  if (t >= 2 && t <= 5) {
    auto m = std::make_unique<sessionStruct>();
    if (Error e = m->Unmarshal(o.metadata)) {
      log::Debugf("{} Unmarshal() to sessionStruct failed: {}", String(), e.Text());
      return nullptr;
    }
    auto r = parseSessionSegment(std::move(m), nonce, rest, *o.cipher);
    if (!r) {
      log::Debugf("{} parseSessionSegment() failed: {}", String(), r.error().Text());
      return nullptr;
    }
    seg = std::move(*r);
  } else if (t >= 6 && t <= 11) {
    auto m = std::make_unique<dataAckStruct>();
    if (Error e = m->Unmarshal(o.metadata)) {
      log::Debugf("{} Unmarshal() to dataAckStruct failed: {}", String(), e.Text());
      return nullptr;
    }
    auto r = parseDataAckSegment(std::move(m), nonce, rest, *o.cipher);
    if (!r) {
      log::Debugf("{} parseDataAckSegment() failed: {}", String(), r.error().Text());
      return nullptr;
    }
    seg = std::move(*r);
  } else {
    log::Debugf("{} unable to handle unknown protocol {}", String(), t);
    return nullptr;
  }

  if (!isClient_) {
    // The cipher and policy travel with the segment: deliver takes a new session's policy from it,
    // and answerUnknownSession its cipher.
    seg->block = o.cipher;
    seg->serverUserPolicy = o.policy;
    if (o.auth) {
      // A user found by discovery: the segment must be one that may open
      // a session from this side.
      if (Error e = validateServerSegmentDirection(seg.get())) {
        log::Debugf("{} dropped invalid new session from {}: {}", String(), peer.String(), e.Text());
        return nullptr;
      }
      if (seg->Protocol() == protocolType::openSessionRequest) {
        if (Error e = validateNewServerSessionSegment(seg.get())) {
          log::Debugf("{} dropped invalid new session from {}: {}", String(), peer.String(), e.Text());
          return nullptr;
        }
        // Only an open request carries the authentication, which the event loop records after
        // delivery.
        seg->serverUserAuthentication = o.auth;
      }
    }
  }
  return seg;
}

// Counted as a direct decryption on both sides, because the metadata has already settled which
// cipher applies.
runtime::Result<Bytes> PacketUnderlay::openPayload(cipher::BlockCipher& c, std::span<const uint8_t> sealed,
                                                   std::span<const uint8_t> nonce) {
  const auto& cm = cipher::ClientMetrics();
  const auto& sm = cipher::ServerMetrics();
  (isClient_ ? cm.DirectDecrypt : sm.DirectDecrypt)->Add(1);
  auto plain = c.DecryptWithNonce(sealed, nonce);
  if (!plain) {
    (isClient_ ? cm.FailedDirectDecrypt : sm.FailedDirectDecrypt)->Add(1);
    return Error::Wrap(plain.error(), "DecryptWithNonce() failed");
  }
  return plain;
}

// Expects the sealed payload followed by the suffix and nothing else. With payloadLen 100 and
// suffixLen 20, rest must be 120 bytes plus the tag; with payloadLen 0 it must be just the 20
// bytes of suffix.
runtime::Result<segmentPtr> PacketUnderlay::parseSessionSegment(std::unique_ptr<sessionStruct> m,
                                                                std::span<const uint8_t> nonce,
                                                                std::span<const uint8_t> rest, cipher::BlockCipher& c) {
  auto seg = std::make_shared<segment>();
  if (m->payloadLen > 0) {
    const size_t sealedLen = size_t{m->payloadLen} + kTagLen;
    if (rest.size() < sealedLen) return Error::New("payload: received incomplete packet");
    auto plain = openPayload(c, rest.first(sealedLen), nonce);
    if (!plain) return plain.error();
    if (rest.size() != sealedLen + m->suffixLen) return Error::New("padding: size not match");
    seg->payload = std::move(*plain);
  } else if (rest.size() != m->suffixLen) {
    return Error::New("padding: size not match");
  }
  seg->meta = std::move(m);
  seg->transport = TransportProtocol::UDPTransport;
  return seg;
}

// Like parseSessionSegment, but with padding in front as well, and a low-entropy step before
// decryption.
runtime::Result<segmentPtr> PacketUnderlay::parseDataAckSegment(std::unique_ptr<dataAckStruct> m,
                                                                std::span<const uint8_t> nonce,
                                                                std::span<const uint8_t> rest, cipher::BlockCipher& c) {
  const bool le = isLowEntropyProtocol(static_cast<uint8_t>(m->base.protocol));
  if (le) {
    // Done first, since the lengths in this metadata decide how the rest is cut up.
    if (Error e = validateLowEntropyDataAckMetadata(*m)) return e;
  }
  if (m->prefixLen > 0) {
    if (rest.size() < m->prefixLen)
      return Errorf("padding: prefix length {} exceeds remaining packet size {}", m->prefixLen, rest.size());
    // From here on, rest holds only the payload region and the suffix, which is what the size
    // checks below expect.
    rest = rest.subspan(m->prefixLen);
  }
  auto seg = std::make_shared<segment>();
  if (m->payloadLen > 0) {
    const size_t regionLen = size_t{m->payloadLen} + kTagLen;
    if (rest.size() < regionLen) return Error::New("payload: received incomplete packet");
    // The size must match exactly, and is checked before the costlier decoding and decryption.
    if (rest.size() != regionLen + m->suffixLen) return Error::New("padding: size not match");
    Bytes region(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(regionLen));
    if (le) {
      // Gives back the sealed bytes as encryption made them, with the tag at the end; only then
      // can the tag be verified.
      auto dec = decodeLowEntropyEncryptedPayload(region, m.get());
      if (!dec) return Error::Wrap(dec.error(), "decode low entropy payload failed");
      region = std::move(*dec);
    }
    auto plain = openPayload(c, region, nonce);
    if (!plain) return plain.error();
    seg->payload = std::move(*plain);
  } else if (rest.size() != m->suffixLen) {
    return Error::New("padding: size not match");
  }
  // Moved last, because the lengths are read through m until here.
  seg->meta = std::move(m);
  seg->transport = TransportProtocol::UDPTransport;
  return seg;
}

// Tells the peer to close a session that this side doesn't have. The received cipher is passed
// along because a server has no session to take one from; without it a server stays silent.
Error PacketUnderlay::answerUnknownSession(const segment& received, const net::Addr& peer) {
  if (!isClient_ && !received.block) return {};
  auto* d = dynamic_cast<const dataAckStruct*>(received.meta.get());
  segment answer;
  auto m = std::make_unique<sessionStruct>();
  m->base.protocol = protocolType::closeSessionRequest;
  m->sessionID = received.SessionID();
  // Data and ack segments say which sequence number they expect next, and the answer uses it; for
  // other segments it is 0.
  m->seq = d ? d->unAckSeq : 0;
  answer.meta = std::move(m);
  answer.transport = TransportProtocol::UDPTransport;
  answer.block = received.block;
  return writeOneSegment(answer, &peer);
}

// Runs until the context ends, the underlay closes or an error occurs. All cleaning happens on
// this thread, between reads.
Error PacketUnderlay::RunEventLoop(const runtime::Context& ctx) {
  if (!conn_) return stderror::NullPointer;
  // Closes the socket on every return below, including the error paths.
  struct leave {
    net::PacketConn& c;
    ~leave() { c.Close(); }
  } onExit{*conn_};
  nextClean_ = runtime::DeadlineAfter(kSessionCleanInterval);
  auto clean = [this] { cleanSessionsAt(common::UnixMicro(common::Now())); };

  while (true) {
    if (ctx.Done()->Fired() || done_->Fired()) {
      // A last pass for closed and idle sessions. Sessions still in use stay in the table until
      // Close.
      clean();
      return {};
    }
    if (runtime::Now() >= nextClean_) {
      // Set before cleaning, so the interval runs from the start of a pass and not from its end.
      nextClean_ = runtime::DeadlineAfter(kSessionCleanInterval);
      clean();
    }
    auto r = readOneSegment();
    if (!r) {
      if (done_->Fired()) {
        clean();
        return {};
      }
      return Error::Wrap(r.error(), "readOneSegment() failed");
    }
    // A timeout, not a datagram: go round again for the shutdown and cleaning checks.
    if (!r->seg) continue;
    const segmentPtr& seg = r->seg;
    if (log::TraceEnabled()) log::Tracef("{} received {} from peer {}", String(), seg->String(), r->peer.String());
    bool unknown = false;
    Error err = deliver(seg, r->peer, unknown);
    const auto t = seg->Protocol();
    // Each branch only drops the segment. The socket serves other sessions too, so one refused
    // segment must not end the loop.
    if (err) {
      if (t == protocolType::openSessionRequest) {
        log::Debugf("{} dropped openSessionRequest from peer {}: {}", String(), r->peer.String(), err.Text());
        continue;
      }
      if (t == protocolType::openSessionResponse) {
        log::Debugf("{} dropped openSessionResponse from peer {}: {}", String(), r->peer.String(), err.Text());
        continue;
      }
      log::Debugf("{} dropped {} from peer {}: {}", String(), seg->String(), r->peer.String(), err.Text());
      continue;
    }
    // Runs only when deliver reported no error. The field is null if an existing session's cipher
    // opened the datagram, as no user was discovered then.
    if (t == protocolType::openSessionRequest && seg->serverUserAuthentication)
      seg->serverUserAuthentication->recordAuthenticated();
    if (unknown) {
      if (Error e = answerUnknownSession(*seg, r->peer)) return Error::Wrap(e, "writeOneSegment() failed");
    }
  }
}

}  // namespace zantor::protocol::mieru::protocol
