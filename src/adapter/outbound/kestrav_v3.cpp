#include "adapter/outbound/kestrav_v3.h"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>

#include "adapter/outbound/util.h"
#include "common/net/context.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "platform/crypto/hkdf.h"
#include "platform/idna/idna.h"
#include "runtime/errorf.h"
#include "runtime/scope.h"
#include "transport/tuic/common/quic.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace crypto = platform::crypto;

namespace {

constexpr std::string_view kV3ALPN = "kv3";
constexpr uint8_t kCarrierTLS = 1, kCarrierQUIC = 2;

bool isLowerHex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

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
  SHA256(c.v3.root.data(), c.v3.root.size(), salt.data());
  auto okm = crypto::Hkdf(crypto::Hash::Sha256, salt, key, c.v3.expand, 32);
  std::array<uint8_t, 32> out{};
  std::copy_n(okm->begin(), 32, out.begin());
  return out;
}

KestravMorphKeys deriveKestravV3MorphKeys(const KestravConstants& c, std::span<const uint8_t> material) {
  KestravMorphLabels labels = c.morph;
  labels.root = c.v3.morph;
  KestravMorphKeys keys = deriveKestravMorphKeys(labels, material);
  keys.udp.fill(0);
  return keys;
}

Result<std::array<uint8_t, 16>> encodeKestravV3AuthFrame(uint8_t carrier, std::span<const uint8_t> exporter,
                                                         std::span<const uint8_t, 32> authKey) {
  if (exporter.size() != 32 || (carrier != kCarrierTLS && carrier != kCarrierQUIC)) {
    return Error::New("invalid Kestrav V3 authentication inputs");
  }
  std::array<uint8_t, 33> msg{};
  msg[0] = carrier;
  std::copy(exporter.begin(), exporter.end(), msg.begin() + 1);
  auto mac = crypto::Hmac(crypto::Hash::Sha256, authKey, msg);
  std::array<uint8_t, 16> tag{};
  std::copy_n(mac.begin(), 16, tag.begin());
  return tag;
}

Result<std::vector<uint8_t>> encodeKestravV3Target(const Metadata& m) {
  Metadata t;
  t.DstIP = m.DstIP;
  t.DstPort = m.DstPort;
  if (!m.Host.empty()) {
    std::string_view host = m.Host;
    size_t pct = host.find('%');
    if (auto ip = net::IP::Parse(host)) {
      t.DstIP = *ip;
    } else if (pct != std::string_view::npos && host.substr(0, pct).find(':') != std::string_view::npos &&
               net::IP::Parse(host.substr(0, pct))) {
      return Error::New("Kestrav V3 target IPv6 zone is unsupported");
    } else {
      auto ascii = platform::idna::ToASCII(host);
      if (!ascii || ascii->empty() || ascii->size() > 253) return Error::New("invalid Kestrav V3 target domain");
      std::string_view rest = *ascii;
      while (true) {
        size_t dot = rest.find('.');
        std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), isLabelByte)) {
          return Error::New("invalid Kestrav V3 target domain label");
        }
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
  if (result < std::size(kNames)) return runtime::Errorf("Kestrav V3 flow rejected: {}", kNames[result]);
  return runtime::Errorf("invalid Kestrav V3 setup result {}", int(result));
}

Error readKestravV3SetupResult(runtime::Reader& r) {
  uint8_t b[1];
  auto res = runtime::ReadFull(r, b);
  if (res.err) return runtime::Wrapf(res.err, "read Kestrav V3 setup");
  return checkKestravV3SetupResult(b[0]);
}

// ---- options ----

Error validateKestravV3Option(std::string_view sharedKey, const KestravOption& o) {
  if (o.Name.empty() || o.Server.empty() || o.Port < 1 || o.Port > 65535) {
    return Error::New("Kestrav V3 requires name, server and port 1..65535");
  }
  if (!isLowerHex32(sharedKey)) {
    return Error::New("Kestrav V3 key must be exactly 32 lowercase hexadecimal text characters");
  }
  if (o.Transport != "tcp" && o.Transport != "quic") return Error::New("Kestrav V3 transport must be tcp or quic");
  if (!o.Up.empty() || !o.Down.empty() || o.Mux) return Error::New("Kestrav V3 does not support up/down/mux");
  if (!o.TLS || o.SkipCertVerify || equalFoldASCII(o.SNI, "none")) {
    return Error::New("Kestrav V3 requires verified TLS 1.3");
  }
  if (!o.Pin.empty() && o.Pin != "none") return Error::New("Kestrav V3 certificate pin is unsupported by this client");
  if (!(o.ALPN.empty() || (o.ALPN.size() == 1 && o.ALPN[0] == kV3ALPN))) {
    return Error::New("Kestrav V3 requires kv3 ALPN");
  }
  if (o.ConnectTimeout < 1 || o.ConnectTimeout > 60) {
    return Error::New("Kestrav V3 connect-timeout must be 1..60 seconds");
  }
  if (!o.Morph && (!o.MorphKey.empty() || o.MorphVersion != 0 || !o.MorphPrelude.empty())) {
    return Error::New("Kestrav V3 Morph options require morph=true");
  }
  if (o.MorphVersion != 0 && o.MorphVersion != 3) return Error::New("Kestrav V3 requires morph-version=3");
  if (!o.MorphKey.empty() && !isLowerHex32(o.MorphKey)) {
    return Error::New("Kestrav V3 Morph key must be 32 lowercase hexadecimal text characters");
  }
  if (!o.MorphPrelude.empty() && o.MorphPrelude != "low7" && o.MorphPrelude != "full8" &&
      o.MorphPrelude != "fade") {
    return Error::New("Kestrav V3 Morph prelude must be fade, low7 or full8");
  }
  return {};
}

Result<std::shared_ptr<KestravV3>> NewKestravV3(const KestravOption& option, const KestravConstants* constants) {
  KestravOption o = option;
  o.Version = 3;
  if (o.Transport.empty()) o.Transport = "tcp";
  if (o.ConnectTimeout == 0) o.ConnectTimeout = 12;
  std::string sharedKey = o.Password.empty() ? o.Key : o.Password;
  if (Error e = validateKestravV3Option(sharedKey, o)) return e;
  if (!constants) {
    return Error::New(
        "kestrav needs the Kestrav protocol constants, which were not supplied when this build was made "
        "(configure with -DZANTOR_KESTRAV_CONSTANTS=FILE)");
  }
  if (o.Morph && o.MorphVersion == 0) o.MorphVersion = 3;

  auto cfg = std::make_shared<platform::tls::Config>();
  cfg->serverName = o.SNI.empty() ? o.Server : o.SNI;
  cfg->nextProtos = {std::string(kV3ALPN)};
  cfg->minVersion = platform::tls::VersionTLS13;
  cfg->maxVersion = platform::tls::VersionTLS13;
  component::ca::Option caOpt;
  caOpt.TLSConfig = cfg;
  auto done = component::ca::GetTLSConfig(caOpt);
  if (!done) return runtime::Wrapf(done.error(), "create Kestrav V3 TLS configuration");

  std::string addr = net::JoinHostPort(o.Server, std::to_string(o.Port));
  BaseSettings settings = o.Basic.Settings(o.Name, addr, constant::AdapterType::Kestrav, true);
  auto a = std::make_shared<KestravV3>(settings, o, constants);
  a->tlsConfig_ = **done;
  a->addr_ = addr;
  a->authKey_ = deriveKestravV3AuthKey(*constants, runtime::AsBytes(sharedKey));
  if (o.Morph) {
    const std::string& material = o.MorphKey.empty() ? sharedKey : o.MorphKey;
    a->morphKeys_ = deriveKestravV3MorphKeys(*constants, runtime::AsBytes(material));
  }
  auto& q = a->quicConfig_;
  q.tls = *component::tls::UConfig(a->tlsConfig_);
  q.tls.minVersion = platform::tls::VersionTLS13;
  // No carrier resumes a session: each one's tag binds its own handshake.
  q.tls.clientSessionCache = nullptr;
  q.enableDatagrams = true;
  q.maxDatagramFrameSize = 1400;
  q.handshakeTimeout = std::chrono::seconds(o.ConnectTimeout);
  q.idleTimeout = std::chrono::seconds(45);
  q.keepAlive = std::chrono::seconds(10);
  q.streamReceiveWindow = 16 << 20;
  q.connectionReceiveWindow = 32 << 20;
  return a;
}

KestravV3::KestravV3(const BaseSettings& s, KestravOption option, const KestravConstants* constants)
    : Base(s), option_(std::move(option)), constants_(constants) {}

// ---- carriers ----

Result<platform::quic::StreamPtr> openKestravV3AuthStream(const Context& ctx, platform::quic::Connection& conn) {
  auto st = conn.OpenStreamSync(ctx);
  if (!st) return st.error();
  if ((*st)->StreamID() != 0) {
    (*st)->CancelRead(0);
    (*st)->CancelWrite(0);
    return Error::New("Kestrav V3 authentication must use client Stream 0");
  }
  return st;
}

Result<KestravV3::carrier> KestravV3::dialCarrier(const Context& ctx, uint8_t kind) const {
  if (option_.Transport == "quic") return dialQUICCarrier(ctx, kind);
  return dialTLSCarrier(ctx);
}

Result<KestravV3::carrier> KestravV3::dialTLSCarrier(const Context& ctx) const {
  auto raw = dialer()->DialContext(ctx, "tcp", addr_);
  if (!raw) return raw.error();
  net::ConnPtr conn = *raw;
  // Until the carrier is handed back, an end of ctx closes the TCP
  // connection so a blocked handshake returns.
  auto done = common::net::SetupContextForConn(ctx, conn);
  auto disarm = runtime::Defer([&] { done(nullptr); });
  if (ctx.Deadline() != runtime::kNoDeadline) conn->SetDeadline(ctx.Deadline());

  net::ConnPtr under = conn;
  if (morphKeys_) {
    auto m = newKestravMorphTCPVersion(conn, *morphKeys_, 3, option_.MorphPrelude);
    if (!m) {
      conn->Close();
      return runtime::Wrapf(m.error(), "Kestrav Morph TCP bootstrap");
    }
    under = *m;
  }
  auto tc = platform::tls::Conn::Client(under, tlsConfig_);
  if (!tc) {
    conn->Close();
    return tc.error();
  }
  if (Error e = (*tc)->Handshake(ctx)) {
    conn->Close();
    return e;
  }
  if ((*tc)->State().negotiatedProtocol != kV3ALPN) {
    (*tc)->Close();
    return Error::New("Kestrav V3 TLS did not negotiate kv3");
  }
  auto ekm = (*tc)->ExportKeyingMaterial(asText(constants_->v3.exporter), {}, 32);
  if (!ekm) {
    (*tc)->Close();
    return ekm.error();
  }
  auto lane = std::make_shared<KestravLane>();
  lane->mode = KestravCarrier::TCP;
  lane->stream = *tc;
  return carrier{lane, std::vector<uint8_t>(ekm->begin(), ekm->end())};
}

Result<KestravV3::carrier> KestravV3::dialQUICCarrier(const Context& ctx, uint8_t kind) const {
  platform::quic::Config qc = quicConfig_;
  std::shared_ptr<transport::tuic::common::PacketDialer> pd = NewAdapterPacketDialer(dialer());
  if (morphKeys_) {
    // Datagrams written under udpC2S, read under udpS2C. A Morph datagram
    // is 12 bytes longer than the QUIC packet in it, and the transport does
    // no path-MTU discovery: the smallest packet size stays.
    pd = std::make_shared<KestravMorphPacketDialer>(dialer(), *morphKeys_, 2);
    qc.initialPacketSize = 1200;
  }
  auto d = transport::tuic::common::DialQuic(ctx, addr_, DialOptions(), pd, qc, false);
  if (!d) return d.error();
  auto lane = std::make_shared<KestravLane>();
  lane->mode = KestravCarrier::UDP;
  lane->quicConn = d->conn;
  lane->packetConn = d->packetConn;
  bool ok = false;
  auto closeOnFailure = runtime::Defer([&] {
    if (!ok) lane->Close();
  });
  auto stopHook = runtime::AfterFunc(ctx, [lane] { lane->Close(); });
  auto disarm = runtime::Defer([&] { stopHook(); });

  auto& qconn = *lane->quicConn;
  if (qconn.TLSState().negotiatedProtocol != kV3ALPN) return Error::New("Kestrav V3 QUIC did not negotiate kv3");
  if (kind == kKestravV3PacketFlow && qconn.MaxDatagramPayload() == 0) {
    return Error::New("Kestrav V3 QUIC peer lacks DATAGRAM support");
  }
  auto st = openKestravV3AuthStream(ctx, qconn);
  if (!st) return st.error();
  lane->stream = newKestravQUICStreamConn(*st, lane->packetConn->LocalAddr(), net::Addr::Named("kestravV3", addr_));
  auto ekm = qconn.ExportKeyingMaterial(asText(constants_->v3.exporter), {}, 32);
  if (!ekm) return ekm.error();
  ok = true;
  return carrier{lane, std::vector<uint8_t>(ekm->begin(), ekm->end())};
}

// ---- flows ----

Result<KestravLanePtr> KestravV3::openFlow(const Context& ctx, const Metadata& m, uint8_t kind) const {
  if (kind > kKestravV3PacketFlow) return Error::New("invalid Kestrav V3 FlowStart");
  auto target = encodeKestravV3Target(m);
  if (!target) return target.error();
  auto [octx, cancelOpening] = runtime::WithTimeout(ctx, std::chrono::seconds(option_.ConnectTimeout));
  runtime::CancelFunc cancel = cancelOpening;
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
                                      authKey_);
  if (!tag) return tag.error();
  std::vector<uint8_t> opening(tag->begin(), tag->end());
  opening.push_back(kind);
  opening.insert(opening.end(), target->begin(), target->end());
  if (Error e = writeKestravFull(*lane->stream, opening)) return runtime::Wrapf(e, "send Kestrav V3 opening");
  if (Error e = readKestravV3SetupResult(*lane->stream)) return e;
  // The hook is stopped before the context is looked at, so a late end
  // cannot close a carrier that was already handed on.
  if (!stopHook()) return octx.Err() ? octx.Err() : Error::New("Kestrav V3 opening ended");
  if (Error e = octx.Err()) return e;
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
  explicit kestravV3TCPConn(KestravLanePtr lane) : stream_(lane->stream), lane_(std::move(lane)) {}
  ~kestravV3TCPConn() override { lane_->Close(); }

  runtime::IoResult Read(std::span<uint8_t> p) override { return afterClose(stream_->Read(p)); }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return afterClose(stream_->Write(p)); }
  Error Close() override {
    closed_ = true;
    return lane_->Close();
  }
  Error CloseRead() override {
    if (auto* h = dynamic_cast<net::HalfCloser*>(stream_.get())) return h->CloseRead();
    return ErrNoSupport;
  }
  Error CloseWrite() override {
    if (auto* h = dynamic_cast<net::HalfCloser*>(stream_.get())) return h->CloseWrite();
    return ErrNoSupport;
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
    if (r.err && closed_) r.err = runtime::ErrClosed;
    return r;
  }

  net::ConnPtr stream_;
  KestravLanePtr lane_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<constant::ConnPtr> KestravV3::DialContext(const Context& ctx, Metadata& m) {
  if (m.NetWork != constant::NetWork::TCP) return ErrNoSupport;
  auto lane = openFlow(ctx, m, kKestravV3StreamFlow);
  if (!lane) return lane.error();
  return NewConn(std::make_shared<kestravV3TCPConn>(std::move(lane).value()), *this);
}

bool KestravV3::SupportUOT() const {
  return option_.Transport == "tcp";
}

constant::ProxyInfo KestravV3::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.SMUX = false;
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

}  // namespace zantor::adapter::outbound
