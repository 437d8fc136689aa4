/*
 * Opens one authenticated flow on a carrier connection of its own, either TLS over TCP or QUIC.
 * openFlow encodes the target, has dialCarrier set up the connection, and receives a lane together
 * with keying material exported from its TLS session. It then sends a tag made from that material,
 * the flow kind and the target, and waits for a one-byte answer before handing the lane on.
 * dialStream wraps the lane as a connection that owns it. Until the handover, each step closes the
 * carrier on failure or when the context ends.
 */
#include "transport/kestrav/v3.h"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>

#include "common/net/context.h"
#include "platform/bufio/forward.h"
#include "platform/crypto/hkdf.h"
#include "platform/idna/idna.h"
#include "runtime/errorf.h"
#include "runtime/scope.h"

namespace zantor::transport::kestrav {

namespace net = platform::net;
namespace crypto = platform::crypto;

namespace {

// This byte is part of the authenticated message, so a tag made for one carrier does not verify
// for the other.
constexpr uint8_t kCarrierTLS = 1, kCarrierQUIC = 2;

std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool isLabelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// ---- keys, tag, target, result ----

std::array<uint8_t, 32> deriveKestravV3AuthKey(const KestravConstants& c, std::span<const uint8_t> key) {
  std::array<uint8_t, 32> salt{};
  // The root label is hashed into the HKDF salt and the expand label serves as the info input, so
  // the result is tied to both labels as well as to the key.
  SHA256(c.v3.root.data(), c.v3.root.size(), salt.data());
  auto okm = crypto::Hkdf(crypto::Hash::Sha256, salt, key, c.v3.expand, 32);
  std::array<uint8_t, 32> out{};
  std::copy_n(okm->begin(), 32, out.begin());
  return out;
}

KestravMorphKeys deriveKestravV3MorphKeys(const KestravConstants& c, std::span<const uint8_t> material) {
  // Works on a copy in which only the root label is replaced; the direction labels stay those of
  // c.morph.
  KestravMorphLabels labels = c.morph;
  labels.root = c.v3.morph;
  KestravMorphKeys keys = deriveKestravMorphKeys(labels, material);
  keys.udp.fill(0);
  return keys;
}

Result<std::array<uint8_t, 16>> encodeKestravV3AuthFrame(uint8_t carrier, std::span<const uint8_t> exporter,
                                                         std::span<const uint8_t, 32> authKey) {
  // The length must be exactly 32, because the exporter is copied into a fixed 33-byte message
  // behind the carrier byte.
  if (exporter.size() != 32 || (carrier != kCarrierTLS && carrier != kCarrierQUIC)) {
    return Error::New("invalid Kestrav V3 authentication inputs");
  }
  std::array<uint8_t, 33> msg{};
  msg[0] = carrier;
  std::copy(exporter.begin(), exporter.end(), msg.begin() + 1);
  // The tag is the first 16 bytes of an HMAC-SHA256 over the carrier byte and the exporter. As the
  // exporter differs for each TLS session, a tag taken from one connection is of no use on
  // another.
  auto mac = crypto::Hmac(crypto::Hash::Sha256, authKey, msg);
  std::array<uint8_t, 16> tag{};
  std::copy_n(mac.begin(), 16, tag.begin());
  return tag;
}

Result<std::vector<uint8_t>> encodeKestravV3Target(const Metadata& m) {
  // Only the destination fields are copied, so nothing else from the caller's metadata reaches the
  // encoder.
  Metadata t;
  t.DstIP = m.DstIP;
  t.DstPort = m.DstPort;
  if (!m.Host.empty()) {
    std::string_view host = m.Host;
    size_t pct = host.find('%');
    // A host that is an IP literal replaces DstIP and leaves Host empty, so it is encoded as an
    // address and not as a domain.
    if (auto ip = net::IP::Parse(host)) {
      t.DstIP = *ip;
    } else if (pct != std::string_view::npos && host.substr(0, pct).find(':') != std::string_view::npos &&
               net::IP::Parse(host.substr(0, pct))) {
      // Reached when the part before the percent sign is an IPv6 address. Without this case the
      // text would go on to the domain checks and be reported as a bad name.
      return Error::New("Kestrav V3 target IPv6 zone is unsupported");
    } else {
      // International names are converted first, so the length limits apply to the ASCII form:
      // "bücher" counts as "xn--bcher-kva", 13 bytes.
      auto ascii = platform::idna::ToASCII(host);
      if (!ascii || ascii->empty() || ascii->size() > 253) return Error::New("invalid Kestrav V3 target domain");
      std::string_view rest = *ascii;
      while (true) {
        size_t dot = rest.find('.');
        std::string_view label = rest.substr(0, dot);
        // An empty label covers both a doubled dot and a trailing dot that is still there after
        // the conversion.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), isLabelByte)) {
          return Error::New("invalid Kestrav V3 target domain label");
        }
        // Must leave the loop before the next line: npos + 1 wraps to 0, so nothing would be
        // removed and the last label would be checked forever.
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
      }
      t.Host = std::move(ascii).value();
    }
  }
  return encodeKestravTarget(kKestravV2, t);
}

Error checkKestravV3SetupResult(uint8_t result) {
  static constexpr std::string_view kNames[] = {"READY", "INVALID_REQUEST", "FLOW_LIMIT", "DIAL_FAILED",
                                                "INTERNAL_ERROR"};
  if (result == 0) return {};
  // Codes 1 to 4 are refusals with a name, so 3 reports DIAL_FAILED, while 5 and above are
  // reported as invalid. The name at index 0 is there to keep the codes and the indexes in step.
  if (result < std::size(kNames)) return runtime::Errorf("Kestrav V3 flow rejected: {}", kNames[result]);
  return runtime::Errorf("invalid Kestrav V3 setup result {}", int(result));
}

Error readKestravV3SetupResult(runtime::Reader& r) {
  // Exactly one byte is read, since whatever follows it on the stream already belongs to the flow.
  uint8_t b[1];
  auto res = runtime::ReadFull(r, b);
  if (res.err) return runtime::Wrapf(res.err, "read Kestrav V3 setup");
  return checkKestravV3SetupResult(b[0]);
}

// ---- carriers ----

Result<platform::quic::StreamPtr> openKestravV3AuthStream(const Context& ctx, platform::quic::Connection& conn) {
  auto st = conn.OpenStreamSync(ctx);
  if (!st) return st.error();
  // In QUIC the first bidirectional stream a client opens has ID 0, so another ID means that the
  // connection was already used for a stream.
  if ((*st)->StreamID() != 0) {
    (*st)->CancelRead(0);
    (*st)->CancelWrite(0);
    return Error::New("Kestrav V3 authentication must use client Stream 0");
  }
  return st;
}

Result<KestravV3Core::carrier> KestravV3Core::dialCarrier(const Context& ctx, uint8_t kind) const {
  // Any transport other than "quic" takes the TLS path. The flow kind matters only to QUIC, where
  // a packet flow needs DATAGRAM support.
  if (transport == "quic") return dialQUICCarrier(ctx, kind);
  return dialTLSCarrier(ctx);
}

Result<KestravV3Core::carrier> KestravV3Core::dialTLSCarrier(const Context& ctx) const {
  auto raw = dialer->DialContext(ctx, "tcp", addr);
  if (!raw) return raw.error();
  net::ConnPtr conn = *raw;
  // Until the carrier is handed back, an end of ctx closes the TCP
  // connection so a blocked handshake returns.
  auto done = common::net::SetupContextForConn(ctx, conn);
  auto disarm = runtime::Defer([&] { done(nullptr); });
  if (ctx.Deadline() != runtime::kNoDeadline) conn->SetDeadline(ctx.Deadline());

  net::ConnPtr under = conn;
  // The Morph layer goes between TCP and TLS, so the TLS handshake already passes through it.
  if (morphKeys) {
    auto m = newKestravMorphTCPVersion(conn, *morphKeys, 3, morphPrelude);
    if (!m) {
      conn->Close();
      return runtime::Wrapf(m.error(), "Kestrav Morph TCP bootstrap");
    }
    under = *m;
  }
  auto tc = platform::tls::Conn::Client(under, tlsConfig);
  if (!tc) {
    conn->Close();
    return tc.error();
  }
  if (Error e = (*tc)->Handshake(ctx)) {
    conn->Close();
    return e;
  }
  // Checked before any keying material is exported, so a server that did not agree to this
  // protocol is never sent a tag.
  if ((*tc)->State().negotiatedProtocol != kKestravV3ALPN) {
    (*tc)->Close();
    return Error::New("Kestrav V3 TLS did not negotiate kv3");
  }
  auto ekm = (*tc)->ExportKeyingMaterial(asText(constants->v3.exporter), {}, 32);
  if (!ekm) {
    (*tc)->Close();
    return ekm.error();
  }
  auto lane = std::make_shared<KestravLane>();
  lane->mode = KestravCarrier::TCP;
  lane->stream = *tc;
  return carrier{lane, std::vector<uint8_t>(ekm->begin(), ekm->end())};
}

Result<KestravV3Core::carrier> KestravV3Core::dialQUICCarrier(const Context& ctx, uint8_t kind) const {
  // A copy, because the Morph case changes the packet size and the core's own configuration must
  // stay as it is.
  platform::quic::Config qc = quicConfig;
  std::shared_ptr<transport::tuic::common::PacketDialer> pd = packetDialer;
  if (morphKeys) {
    // Datagrams written under udpC2S, read under udpS2C. A Morph datagram
    // is 12 bytes longer than the QUIC packet in it, and the transport does
    // no path-MTU discovery: the smallest packet size stays.
    pd = std::make_shared<KestravMorphPacketDialer>(dialer, *morphKeys, 2);
    qc.initialPacketSize = 1200;
  }
  auto d = transport::tuic::common::DialQuic(ctx, addr, dialOptions, pd, qc, false);
  if (!d) return d.error();
  auto lane = std::make_shared<KestravLane>();
  lane->mode = KestravCarrier::UDP;
  // The lane takes both the QUIC connection and its packet socket at once, so closing the lane is
  // the only cleanup the later failures need.
  lane->quicConn = d->conn;
  lane->packetConn = d->packetConn;
  bool ok = false;
  auto closeOnFailure = runtime::Defer([&] {
    if (!ok) lane->Close();
  });
  auto stopHook = runtime::AfterFunc(ctx, [lane] { lane->Close(); });
  auto disarm = runtime::Defer([&] { stopHook(); });

  auto& qconn = *lane->quicConn;
  if (qconn.TLSState().negotiatedProtocol != kKestravV3ALPN) return Error::New("Kestrav V3 QUIC did not negotiate kv3");
  // A packet flow needs datagrams, so a peer without them is refused before a stream is opened. A
  // stream flow does not need them.
  if (kind == kKestravV3PacketFlow && qconn.MaxDatagramPayload() == 0) {
    return Error::New("Kestrav V3 QUIC peer lacks DATAGRAM support");
  }
  auto st = openKestravV3AuthStream(ctx, qconn);
  if (!st) return st.error();
  lane->stream = newKestravQUICStreamConn(*st, lane->packetConn->LocalAddr(), net::Addr::Named("kestravV3", addr));
  auto ekm = qconn.ExportKeyingMaterial(asText(constants->v3.exporter), {}, 32);
  if (!ekm) return ekm.error();
  ok = true;
  return carrier{lane, std::vector<uint8_t>(ekm->begin(), ekm->end())};
}

// ---- flows ----

Result<KestravLanePtr> KestravV3Core::openFlow(const Context& ctx, const Metadata& m, uint8_t kind) const {
  if (kind > kKestravV3PacketFlow) return Error::New("invalid Kestrav V3 FlowStart");
  // The target is encoded before dialing, so an invalid host fails without opening a connection.
  auto target = encodeKestravV3Target(m);
  if (!target) return target.error();
  // One time limit covers the dial, the handshake and the setup exchange together; an earlier end
  // of the caller's context still applies.
  auto [octx, cancelOpening] = runtime::WithTimeout(ctx, std::chrono::seconds(connectTimeout));
  runtime::CancelFunc cancel = cancelOpening;
  // Declared before the hook's guard further down and therefore run after it. In the other order,
  // this cancel would trigger the hook and close a lane that had just been opened successfully.
  auto cancelAtEnd = runtime::Defer([&] { cancel(); });
  auto c = dialCarrier(octx, kind);
  if (!c) return c.error();
  KestravLanePtr lane = c->lane;
  bool ok = false;
  auto closeOnFailure = runtime::Defer([&] {
    if (!ok) lane->Close();
  });
  // From here until the flow is handed on, an end of the opening context
  // closes the carrier, which breaks a blocked write or read.
  auto stopHook = runtime::AfterFunc(octx, [lane] { lane->Close(); });
  auto disarm = runtime::Defer([&] { stopHook(); });
  if (octx.Deadline() != runtime::kNoDeadline) lane->stream->SetDeadline(octx.Deadline());

  auto tag = encodeKestravV3AuthFrame(lane->mode == KestravCarrier::UDP ? kCarrierQUIC : kCarrierTLS, c->exporter,
                                      authKey);
  if (!tag) return tag.error();
  // The opening is the 16-byte tag, one kind byte and then the target from offset 17, gathered in
  // one buffer so that it goes out as a single message.
  std::vector<uint8_t> opening(tag->begin(), tag->end());
  opening.push_back(kind);
  opening.insert(opening.end(), target->begin(), target->end());
  if (Error e = writeKestravFull(*lane->stream, opening)) return runtime::Wrapf(e, "send Kestrav V3 opening");
  if (Error e = readKestravV3SetupResult(*lane->stream)) return e;
  // The hook is stopped before the context is looked at, so a late end
  // cannot close a carrier that was already handed on.
  if (!stopHook()) return octx.Err() ? octx.Err() : Error::New("Kestrav V3 opening ended");
  // The hook may have been stopped just before the context ended, so the context is checked once
  // more and a late opening still counts as failed.
  if (Error e = octx.Err()) return e;
  // The opening's deadline has to be lifted, or it would later cut off the running flow.
  lane->stream->SetDeadline(runtime::kNoDeadline);
  ok = true;
  return lane;
}

namespace {

// A stream flow: the carrier's stream; closing it closes the carrier, and
// its half-close ends the sending side only (a QUIC stream's FIN, TLS's
// close_notify).
class kestravV3TCPConn final : public net::Conn, public net::HalfCloser, public net::NativeReadDeadlines {
 public:
  // stream_ is declared before lane_ and so is initialized first, while the lane parameter still
  // holds its pointer. Swapping the two members would read the stream from a lane already moved
  // away.
  explicit kestravV3TCPConn(KestravLanePtr lane) : stream_(lane->stream), lane_(std::move(lane)) {}
  // Dropping the connection without Close still frees the carrier. After an explicit Close the
  // lane is closed a second time, so closing a lane has to be repeatable.
  ~kestravV3TCPConn() override { lane_->Close(); }

  runtime::IoResult Read(std::span<uint8_t> p) override { return afterClose(stream_->Read(p)); }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return afterClose(stream_->Write(p)); }
  Error Close() override {
    // Set before the lane is closed, so a read or write that the close wakes up already sees it in
    // afterClose.
    closed_ = true;
    return lane_->Close();
  }
  Error CloseRead() override {
    // Half-close is found at run time from the stream's type; a stream without it yields
    // ErrNoHalfClose and the carrier stays open.
    if (auto* h = dynamic_cast<net::HalfCloser*>(stream_.get())) return h->CloseRead();
    return platform::bufio::ErrNoHalfClose;
  }
  Error CloseWrite() override {
    if (auto* h = dynamic_cast<net::HalfCloser*>(stream_.get())) return h->CloseWrite();
    return platform::bufio::ErrNoHalfClose;
  }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }
  Error SetDeadline(runtime::TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return stream_->SetWriteDeadline(t); }
  net::ConnPtr ReadDeadlinesFrom() const override { return stream_; }

 private:
  // A read or write that our own Close ended reports the closed error, not
  // the QUIC stream's cancellation that the close caused.
  runtime::IoResult afterClose(runtime::IoResult r) const {
    // Only the error is replaced; the byte count stays, so data moved before the close is still
    // reported.
    if (r.err && closed_) r.err = runtime::ErrClosed;
    return r;
  }

  net::ConnPtr stream_;
  KestravLanePtr lane_;
  // Atomic because Close can run on one thread while another is blocked in Read or Write.
  std::atomic<bool> closed_{false};
};

}  // namespace
Result<net::ConnPtr> KestravV3Core::dialStream(const Context& ctx, const Metadata& m) const {
  auto lane = openFlow(ctx, m, kKestravV3StreamFlow);
  if (!lane) return lane.error();
  // The connection takes over the lane and from here on is responsible for closing it.
  return net::ConnPtr(std::make_shared<kestravV3TCPConn>(std::move(lane).value()));
}

}  // namespace zantor::transport::kestrav
