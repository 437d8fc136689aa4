/*
 * Plays the server side of a QUIC handshake for tests, with GnuTLS supplying the TLS messages and
 * secrets and this code doing packets, acknowledgements and CRYPTO streams. Receive splits a
 * datagram into packets, opens them and hands in-order CRYPTO bytes to TLS; while TLS runs, its
 * callbacks store new keys and queue outgoing handshake bytes per level. Nothing is sent from
 * there: the caller collects datagrams from Flight, and Resend rewinds the streams so that the
 * next Flight repeats them. Initial and handshake packets use the Level objects, while 1-RTT
 * packets go through app_.
 */
#include "platform/quic/quictest/handshake_server.h"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <cerrno>

#include "platform/utls/test_support.h"

namespace zantor::platform::quic::quictest {

namespace {

// What the servers of one process share: the certificate, and the ticket
// key and replay filter, so that a second connection resumes the first.
struct Shared {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_datum_t ticketKey{};
  gnutls_anti_replay_t antiReplay = nullptr;
  Shared() {
    auto cert = utls::testing::MakeCert({.commonName = "localhost"});
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert.certPem.data()), unsigned(cert.certPem.size())};
    gnutls_datum_t k{reinterpret_cast<unsigned char*>(cert.keyPem.data()), unsigned(cert.keyPem.size())};
    gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM);
    gnutls_session_ticket_key_generate(&ticketKey);
    gnutls_anti_replay_init(&antiReplay);
    // Every test hello is new: nothing to remember.
    gnutls_anti_replay_set_add_function(antiReplay,
                                        [](void*, time_t, const gnutls_datum_t*, const gnutls_datum_t*) { return 0; });
  }
};
Shared& Common() {
  // Built on first use and never deleted, so the pointers that sessions take from it stay valid
  // until the process ends.
  static Shared* s = new Shared;
  return *s;
}

Space SpaceOfLevel(int level) {
  switch (level) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL: return Space::Initial;
    // Early data and 1-RTT data fall here together, as they share one packet number space.
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return Space::Handshake;
    default: return Space::Application;
  }
}

// The suite can be fixed because the priority string in the constructor leaves TLS 1.3 only
// AES-128-GCM to choose.
PacketProtection Keys(ByteView secret) { return *PacketProtection::FromSecret(Suite::Aes128GcmSha256, secret); }

// The server's transport parameters (the client's encoder leaves the
// server-only ones out).
Bytes EncodeServerParameters(const TransportParameters& p) {
  Bytes out;
  // Integers are varints wrapped in an id and a byte length: initialMaxData of 1000 becomes 04 02
  // 43 e8.
  auto num = [&](uint64_t id, uint64_t v) {
    AppendVarint(out, id);
    AppendVarint(out, VarintLen(v));
    AppendVarint(out, v);
  };
  auto bytes = [&](uint64_t id, ByteView b) {
    AppendVarint(out, id);
    AppendVarint(out, b.size());
    AppendBytes(out, b);
  };
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (p.originalDestinationConnectionId) bytes(0x00, *p.originalDestinationConnectionId);
  // A zero timeout is left out, which to the peer means the same as sending zero: no idle timeout.
  if (p.maxIdleTimeout > runtime::Duration::zero()) num(0x01, duration_cast<milliseconds>(p.maxIdleTimeout).count());
  if (p.statelessResetToken) bytes(0x02, *p.statelessResetToken);
  num(0x03, p.maxUdpPayloadSize);
  num(0x04, p.initialMaxData);
  num(0x05, p.initialMaxStreamDataBidiLocal);
  num(0x06, p.initialMaxStreamDataBidiRemote);
  num(0x07, p.initialMaxStreamDataUni);
  num(0x08, p.initialMaxStreamsBidi);
  num(0x09, p.initialMaxStreamsUni);
  num(0x0a, p.ackDelayExponent);
  num(0x0b, duration_cast<milliseconds>(p.maxAckDelay).count());
  num(0x0e, p.activeConnectionIdLimit);
  if (p.initialSourceConnectionId) bytes(0x0f, *p.initialSourceConnectionId);
  if (p.retrySourceConnectionId) bytes(0x10, *p.retrySourceConnectionId);
  if (p.maxDatagramFrameSize) num(0x20, p.maxDatagramFrameSize);
  return out;
}

}  // namespace

struct HandshakeServer::Level {
  // Empty until the level's secrets arrive. They stay empty for Application, whose keys are kept
  // in earlyRead_ and app_.
  std::optional<PacketProtection> read, write;
  // Received CRYPTO data by stream offset, held until the bytes before it have arrived; cryptoRead
  // is the offset TLS needs next.
  std::map<uint64_t, Bytes> cryptoIn;
  uint64_t cryptoRead = 0;
  // Holds everything TLS has produced at this level and is never trimmed; cryptoSent marks how far
  // it has been sent, which is what lets Resend start over.
  Bytes cryptoOut;
  uint64_t cryptoSent = 0;
  // Packet numbers received so far, from which Flight builds its ACK frames.
  std::set<PacketNumber> seen;
  bool ackDue = false;
  PacketNumber largest = kInvalidPacketNumber, nextPn = 0;
};

struct HandshakeServer::Tls {
  gnutls_session_t s = nullptr;
  ~Tls() {
    if (s) gnutls_deinit(s);
  }
  // GnuTLS callbacks receive only the session, so the server is found through the pointer the
  // constructor stores in it.
  static HandshakeServer* Self(gnutls_session_t s) { return static_cast<HandshakeServer*>(gnutls_session_get_ptr(s)); }
};

HandshakeServer::HandshakeServer(Options opt)
    : opt_(std::move(opt)), scid_(Random(8)), retryScid_(Random(8)), token_(Random(24)), tls_(std::make_unique<Tls>()) {
  for (auto& l : levels_) l = std::make_unique<Level>();
  auto& sh = Common();
  // QUIC has no EndOfEarlyData message, so TLS must not wait for one.
  unsigned flags = GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA;
  if (opt_.acceptEarlyData) flags |= GNUTLS_ENABLE_EARLY_DATA;
  gnutls_session_t s;
  gnutls_init(&s, flags);
  tls_->s = s;
  gnutls_session_set_ptr(s, this);
  gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM", nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, sh.cred);
  // The ticket key comes from Common, so a ticket issued by one server object can be resumed at
  // another in the same process.
  gnutls_session_ticket_enable_server(s, &sh.ticketKey);
  if (opt_.acceptEarlyData) {
    // QUIC limits early data by flow control, and its tickets must carry exactly this value.
    gnutls_record_set_max_early_data_size(s, 0xffffffff);
    gnutls_anti_replay_enable(s, sh.antiReplay);
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("qtest")), 5};
  gnutls_alpn_set_protocols(s, &alpn, 1, 0);
  // QUIC mode: handshake messages and secrets go through these, never a
  // record; the transport is never read or written.
  gnutls_handshake_set_secret_function(
      s, [](gnutls_session_t s, gnutls_record_encryption_level_t l, const void* r, const void* w, size_t n) {
        Tls::Self(s)->SetSecret(int(l), r, w, n);
        return 0;
      });
  gnutls_handshake_set_read_function(s, [](gnutls_session_t s, gnutls_record_encryption_level_t l,
                                           gnutls_handshake_description_t t, const void* d, size_t n) {
    // ChangeCipherSpec is a leftover of TLS over TCP and has no place in a CRYPTO stream.
    if (t != GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) {
      Tls::Self(s)->AddHandshakeOut(int(l), ByteView(static_cast<const uint8_t*>(d), n));
    }
    return 0;
  });
  gnutls_alert_set_read_function(
      s, [](gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t, gnutls_alert_description_t) {
        Tls::Self(s)->failed_ = true;
        return 0;
      });
  // The session is its own transport pointer because the pull function needs it to set the error
  // number.
  gnutls_transport_set_ptr(s, s);
  gnutls_transport_set_pull_function(s, [](gnutls_transport_ptr_t p, void*, size_t) -> ssize_t {
    // With EAGAIN, gnutls_handshake returns a non-fatal error once the bytes it was given are used
    // up, and DriveTls takes that as waiting for more.
    gnutls_transport_set_errno(static_cast<gnutls_session_t>(p), EAGAIN);
    return -1;
  });
  gnutls_transport_set_push_function(s, [](gnutls_transport_ptr_t, const void*, size_t n) { return ssize_t(n); });
  gnutls_session_ext_register(
      s, "quic_transport_parameters", 0x39, GNUTLS_EXT_TLS,
      [](gnutls_session_t, const unsigned char*, size_t) { return 0; },
      [](gnutls_session_t s, gnutls_buffer_t buf) {
        // Filled in when TLS writes the extension, not in the constructor, because odcid and
        // retrySent_ are known only after the client's packets have come in.
        HandshakeServer* self = Tls::Self(s);
        TransportParameters p = self->opt_.params;
        p.originalDestinationConnectionId = self->odcid;
        p.initialSourceConnectionId = self->scid_;
        if (self->retrySent_) p.retrySourceConnectionId = self->retryScid_;
        Bytes enc = EncodeServerParameters(p);
        return gnutls_buffer_append_data(buf, enc.data(), enc.size());
      },
      nullptr, nullptr, nullptr, GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
}

HandshakeServer::~HandshakeServer() = default;

bool HandshakeServer::EarlyDataAccepted() const {
  return (gnutls_session_get_flags(tls_->s) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
}
bool HandshakeServer::Resumed() const { return gnutls_session_is_resumed(tls_->s) != 0; }
bool HandshakeServer::HasKeys(Space s) const {
  return s == Space::Application ? app_.has_value() : levels_[size_t(s)]->write.has_value();
}

void HandshakeServer::InstallInitial(ByteView dcid) {
  // The client's secret opens and the server's seals. After a Retry, dcid has to be the ID the
  // Retry handed out, because the client derives its new Initial keys from that.
  auto secrets = DeriveInitialSecrets(dcid);
  levels_[0]->read.emplace(Keys(secrets->client));
  levels_[0]->write.emplace(Keys(secrets->server));
}

void HandshakeServer::SetSecret(int level, const void* read, const void* write, size_t n) {
  auto view = [n](const void* p) { return ByteView(static_cast<const uint8_t*>(p), n); };
  if (level == GNUTLS_ENCRYPTION_LEVEL_EARLY) {
    // Early data flows only from client to server, so there is no write key to keep.
    if (read) earlyRead_.emplace(Keys(view(read)));
    return;
  }
  if (level == GNUTLS_ENCRYPTION_LEVEL_APPLICATION) {
    // The two directions may come in separate calls with the other pointer null, so each secret is
    // stored and app_ is built once, when both are there.
    if (read) appClientSecret_.assign(view(read).begin(), view(read).end());
    if (write) appServerSecret_.assign(view(write).begin(), view(write).end());
    if (!app_ && !appClientSecret_.empty() && !appServerSecret_.empty()) {
      app_.emplace(clientScid, scid_, appClientSecret_, appServerSecret_);
    }
    return;
  }
  auto& l = *levels_[size_t(SpaceOfLevel(level))];
  if (read) l.read.emplace(Keys(view(read)));
  if (write) l.write.emplace(Keys(view(write)));
}

void HandshakeServer::AddHandshakeOut(int level, ByteView data) {
  AppendBytes(levels_[size_t(SpaceOfLevel(level))]->cryptoOut, data);
}

void HandshakeServer::DriveTls() {
  // A finished or failed session is not driven again. A non-fatal result sets neither flag, and
  // the next CRYPTO bytes bring control back here.
  if (complete_ || failed_) return;
  int r = gnutls_handshake(tls_->s);
  if (r == GNUTLS_E_SUCCESS) {
    complete_ = true;
  } else if (gnutls_error_is_fatal(r)) {
    failed_ = true;
  }
}

void HandshakeServer::Receive(ByteView datagram) {
  // Packets are decrypted in place and the caller's view is read-only, hence a private copy.
  Bytes copy(datagram.begin(), datagram.end());
  std::span<uint8_t> rest(copy);
  while (!rest.empty()) {
    // A short header does not state its connection ID length; clients address this server by
    // scid_, so its size is used.
    auto h = ParseHeader(rest, scid_.size());
    if (!h) return;
    std::span<uint8_t> pkt = rest.first(h->packetLen);
    // Keeps the span from this packet to the end of the datagram, since a short-header packet has
    // no length field and is opened from here.
    std::span<uint8_t> from = rest;
    rest = rest.subspan(h->packetLen);
    switch (h->type) {
      case PacketType::Initial:
        // Only the first Initial sets the IDs; later ones may be addressed to an ID this server
        // chose, which would break key derivation and the echoed transport parameter.
        if (odcid.empty()) {
          odcid.assign(h->dcid.begin(), h->dcid.end());
          clientScid.assign(h->scid.begin(), h->scid.end());
          if (!opt_.retry) InstallInitial(odcid);
        }
        // With a Retry the first Initial only asks for it; the next must
        // bring the token, to the connection ID the Retry gave.
        if (opt_.retry && !levels_[0]->read) {
          // Inside the switch, continue goes on to the next packet of the datagram. retrySent_ is
          // set by Flight, so Initials that arrive before it has run are dropped as well.
          if (!retrySent_ || !std::equal(h->token.begin(), h->token.end(), token_.begin(), token_.end())) continue;
          InstallInitial(retryScid_);
        }
        OnPacket(Space::Initial, h->type, pkt, *h);
        break;
      case PacketType::Handshake: OnPacket(Space::Handshake, h->type, pkt, *h); break;
      case PacketType::ZeroRTT:
        if (earlyRead_) OnPacket(Space::Application, h->type, pkt, *h);
        break;
      case PacketType::OneRTT: {
        // Returning drops nothing that follows, as a short-header packet is the last in its
        // datagram.
        if (!app_) return;
        auto o = app_->Open(from);
        if (!o) return;
        // 0-RTT and 1-RTT share the application's packet numbers.
        auto& l = *levels_[size_t(Space::Application)];
        l.seen.insert(o->pn);
        if (!o->AckOnly()) l.ackDue = true;
        ClientPacket cp;
        static_cast<Opened&>(cp) = std::move(*o);
        cp.type = PacketType::OneRTT;
        received.push_back(std::move(cp));
        return;
      }
      default: return;
    }
  }
}

void HandshakeServer::OnPacket(Space s, PacketType type, std::span<uint8_t> pkt, const PacketHeader& h) {
  auto& l = *levels_[size_t(s)];
  // 0-RTT packets count in the Application space but have their own key; Receive has already
  // checked that earlyRead_ is set.
  PacketProtection* keys = type == PacketType::ZeroRTT ? &*earlyRead_ : l.read ? &*l.read : nullptr;
  if (!keys) return;
  auto r = keys->Unprotect(pkt, h.pnOffset, l.largest);
  if (!r) return;
  ClientPacket cp;
  cp.type = type;
  cp.pn = r->pn;
  // The payload is on the heap so that anything in frames pointing into it stays valid when cp is
  // moved into received.
  cp.payload = std::make_unique<Bytes>(r->payload.begin(), r->payload.end());
  Reader rd(*cp.payload);
  while (!rd.Empty()) {
    auto f = ParseFrame(rd, type);
    if (!f) break;
    cp.frames.push_back(std::move(*f));
  }
  // The sentinel is replaced outright, so the result does not depend on how it compares with real
  // packet numbers.
  l.largest = l.largest == kInvalidPacketNumber ? r->pn : std::max(l.largest, r->pn);
  l.seen.insert(r->pn);
  for (const auto& f : cp.frames) {
    if (f.AckEliciting()) l.ackDue = true;
    if (f.type == FrameType::Crypto && s != Space::Application) {
      l.cryptoIn.emplace(f.offset, Bytes(f.data.begin(), f.data.end()));
    }
  }
  received.push_back(std::move(cp));
  if (s == Space::Application) return;
  // The CRYPTO bytes now in order go to TLS.
  int level = s == Space::Initial ? GNUTLS_ENCRYPTION_LEVEL_INITIAL : GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
  bool fed = false;
  // Walks the segments in offset order and stops at the first gap. With cryptoRead at 100, a
  // segment 0 to 100 is discarded as already seen, 80 to 150 feeds only its last 50 bytes, and one
  // starting at 200 waits until the bytes from 150 on arrive.
  for (auto it = l.cryptoIn.begin(); it != l.cryptoIn.end() && it->first <= l.cryptoRead;) {
    uint64_t end = it->first + it->second.size();
    if (end > l.cryptoRead) {
      ByteView fresh = ByteView(it->second).subspan(size_t(l.cryptoRead - it->first));
      if (gnutls_handshake_write(tls_->s, gnutls_record_encryption_level_t(level), fresh.data(), fresh.size()) < 0) {
        failed_ = true;
      }
      l.cryptoRead = end;
      fed = true;
    }
    it = l.cryptoIn.erase(it);
  }
  // TLS runs once, after all available bytes are in. New keys and outgoing messages are stored by
  // the callbacks before this call returns.
  if (fed) DriveTls();
}

Bytes HandshakeServer::LongPacket(Space s, ByteView frames) {
  auto& l = *levels_[size_t(s)];
  if (!l.write || s == Space::Application) return {};
  // The number is taken only after the key check, and each packet gets a new one, so no nonce
  // repeats under a key.
  PacketNumber pn = l.nextPn++;
  Bytes pkt;
  size_t pnOffset = AppendLongHeader(pkt, s == Space::Initial ? PacketType::Initial : PacketType::Handshake, clientScid,
                                     scid_, {}, pn, 4);
  AppendBytes(pkt, frames);
  // The tag alone already covers the sample after a four-byte packet number; the padding makes
  // sure that an empty frames view still yields a packet with frames in it.
  if (frames.size() < 4) AppendPadding(pkt, 4 - frames.size());
  // The Length field is part of the authenticated header, so it must be final before Protect.
  FinishLongHeader(pkt, pnOffset, l.write->Overhead());
  (void)l.write->Protect(pkt, pnOffset, 4, pn);
  return pkt;
}

Bytes HandshakeServer::Retry(ByteView token, ByteView newScid, bool badTag) const {
  Bytes p{0xf0};
  AppendU32(p, kVersion1);
  AppendU8(p, uint8_t(clientScid.size()));
  AppendBytes(p, clientScid);
  AppendU8(p, uint8_t(newScid.size()));
  AppendBytes(p, newScid);
  AppendBytes(p, token);
  // The tag covers all the bytes so far plus odcid, which the packet itself does not contain, so
  // it has to be computed and appended last.
  auto tag = RetryIntegrityTag(odcid, p);
  if (tag) AppendBytes(p, *tag);
  // Flipping one bit of the tag's last byte gives a packet that is well formed except for failing
  // the integrity check.
  if (badTag) p.back() ^= 1;
  return p;
}

Bytes HandshakeServer::VersionNegotiation(const std::vector<uint32_t>& versions) const {
  Bytes p{0xc5};
  // Version 0 marks the packet as Version Negotiation. The client's two IDs are echoed in swapped
  // places, and the version list has no count: it runs to the end of the datagram.
  AppendU32(p, 0);
  AppendU8(p, uint8_t(clientScid.size()));
  AppendBytes(p, clientScid);
  AppendU8(p, uint8_t(odcid.size()));
  AppendBytes(p, odcid);
  for (uint32_t v : versions) AppendU32(p, v);
  return p;
}

std::vector<Bytes> HandshakeServer::Flight() {
  std::vector<Bytes> out;
  // A Retry goes out once and alone, and only after an Initial has supplied the IDs it has to
  // carry.
  if (opt_.retry && !retrySent_ && !odcid.empty()) {
    retrySent_ = true;
    out.push_back(Retry(token_, retryScid_));
    return out;
  }
  Bytes datagram;
  for (Space s : {Space::Initial, Space::Handshake}) {
    auto& l = *levels_[size_t(s)];
    if (!l.write) continue;
    while (l.ackDue || l.cryptoSent < l.cryptoOut.size()) {
      Bytes frames;
      // The ACK goes into the first packet of the level only, and a level that owes nothing but an
      // ACK still gets a packet.
      if (l.ackDue) AppendBytes(frames, AckFrameFor(l.seen));
      l.ackDue = false;
      // The ACK's size comes off the 1000-byte budget, leaving room for headers and tag within
      // 1200. Without an ACK, 2500 queued bytes go out as 1000, 1000 and 500.
      size_t n = std::min<size_t>(l.cryptoOut.size() - l.cryptoSent, 1000 - frames.size());
      if (n > 0) AppendCrypto(frames, l.cryptoSent, ByteView(l.cryptoOut).subspan(size_t(l.cryptoSent), n));
      l.cryptoSent += n;
      Bytes p = LongPacket(s, frames);
      // Packets of both levels share a datagram while they fit; std::exchange sends off the full
      // one and leaves an empty one to continue with.
      if (datagram.size() + p.size() > 1200) out.push_back(std::exchange(datagram, {}));
      AppendBytes(datagram, p);
    }
  }
  if (!datagram.empty()) out.push_back(std::move(datagram));
  // app_ alone is not enough, since its secrets can exist before the client's last handshake
  // message has been verified.
  if (app_ && complete_) {
    auto& l = *levels_[size_t(Space::Application)];
    Bytes frames;
    if (l.ackDue) AppendBytes(frames, AckFrameFor(l.seen));
    l.ackDue = false;
    if (!doneSent_) {
      AppendU8(frames, uint8_t(FrameType::HandshakeDone));
      doneSent_ = true;
    }
    // TLS output after the handshake, such as session tickets, is queued at this level and sent in
    // a single frame.
    if (l.cryptoSent < l.cryptoOut.size()) {
      AppendCrypto(frames, l.cryptoSent, ByteView(l.cryptoOut).subspan(size_t(l.cryptoSent)));
      l.cryptoSent = l.cryptoOut.size();
    }
    if (!frames.empty()) out.push_back(app_->Packet(frames));
  }
  return out;
}

void HandshakeServer::Resend() {
  // The next Flight repeats each stream from offset 0. nextPn is left alone, so the repeated bytes
  // travel under new packet numbers, as QUIC requires.
  for (auto& l : levels_) l->cryptoSent = 0;
  doneSent_ = false;
}

}  // namespace zantor::platform::quic::quictest
