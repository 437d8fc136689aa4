#include "adapter/outbound/kestrav.h"

#include <algorithm>

#include "adapter/outbound/kestrav_v3.h"
#include "adapter/outbound/util.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "platform/jsontext/quote.h"
#include "runtime/errorf.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace kes = transport::kestrav;

namespace {

std::string kestravQuote(std::string_view s) {
  return platform::jsontext::Quote(s, platform::jsontext::Style{false, false});
}

bool kestravOnlyALPN(const KestravOption& o, std::string_view v) {
  return o.ALPN.size() == 1 && o.ALPN[0] == v;
}

}  // namespace

// ---- construction ----

Result<kes::KestravCarrier> parseKestravCarrier(const kes::KestravProfile& p, std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (lower == "mix") return kes::KestravCarrier::Mix;
  if (lower == "tcp") return kes::KestravCarrier::TCP;
  if (lower == "udp") return kes::KestravCarrier::UDP;
  return runtime::Errorf("{} carrier {} must be tcp, udp or mix", p.prefix, kestravQuote(text));
}

Error validateKestravOption(const kes::KestravProfile& p, std::string_view sharedKey, const KestravOption& o) {
  std::string_view n = p.prefix;
  if (o.Name.empty() || o.Server.empty()) return runtime::Errorf("{} name and server are required", n);
  if (o.Port < 1 || o.Port > 65535) return runtime::Errorf("{} port must be between 1 and 65535", n);
  if (sharedKey.empty() || sharedKey.size() > 255) return runtime::Errorf("{} shared key must contain 1..255 bytes", n);
  if (!o.TLS) return runtime::Errorf("{} requires TLS 1.3", n);
  if (o.SkipCertVerify) return runtime::Errorf("{} forbids skip-cert-verify", n);
  if (!o.Pin.empty() && o.Pin != "none") {
    return runtime::Errorf("{} certificate pinning is not supported by this client build", n);
  }
  for (const std::string* c : {&o.Up, &o.Down}) {
    if (auto r = parseKestravCarrier(p, *c); !r) return r.error();
  }
  if (o.ConnectTimeout < 1 || o.ConnectTimeout > 60) {
    return runtime::Errorf("{} connect-timeout must be between 1 and 60 seconds", n);
  }
  if (p.version == 2) {
    if (o.MorphVersion < 0 || o.MorphVersion > 2 || (o.MorphVersion != 0 && !o.Morph)) {
      return Error::New("Kestrav morph-version requires Morph and must be 1 (2.0) or 2 (2.1)");
    }
    if (!o.MorphPrelude.empty() &&
        !(o.MorphVersion == 2 && (o.MorphPrelude == "low7" || o.MorphPrelude == "full8"))) {
      return Error::New("Kestrav morph-prelude requires Morph 2 and low7 or full8");
    }
    if (!o.MorphKey.empty() && !(o.Morph && o.MorphKey.size() <= 255)) {
      return Error::New("Kestrav morph-key requires Morph and at most 255 bytes");
    }
  }
  if (o.ALPN.size() > 1) return runtime::Errorf("{} requires exactly one ALPN value", n);
  if (o.ALPN.size() == 1) {
    if (p.version == 2) {
      if (o.ALPN[0] != "kv2") return Error::New("Kestrav V2 requires ALPN kv2");
    } else if (o.ALPN[0].empty() || o.ALPN[0].size() > 255) {
      return Error::New("Kestrav ALPN must contain 1..255 bytes");
    }
  }
  return {};
}

namespace {

struct kestravBuilt {
  BaseSettings settings;
  KestravOption option;
  kes::KestravCore core;
};

Result<kestravBuilt> buildKestravCore(const kes::KestravProfile& p, KestravOption o,
                                      const kes::KestravConstants* constants) {
  if (p.version == 2) o.Version = 2;
  if (o.Up.empty()) o.Up = p.defaultCarrier;
  if (o.Down.empty()) o.Down = p.defaultCarrier;
  if (o.ConnectTimeout == 0) o.ConnectTimeout = 12;
  const std::string& sharedKey = o.Password.empty() ? o.Key : o.Password;
  if (Error e = validateKestravOption(p, sharedKey, o)) return e;
  if (!constants) {
    return Error::New(
        "kestrav needs the Kestrav protocol constants, which were not supplied when this build was made "
        "(configure with -DZANTOR_KESTRAV_CONSTANTS=FILE)");
  }
  kestravBuilt b;
  kes::KestravCore& c = b.core;
  c.profile = &p;
  c.constants = constants;
  c.connectTimeout = o.ConnectTimeout;
  c.mux = o.Mux;
  c.morphVersion = o.MorphVersion;
  c.morphPrelude = o.MorphPrelude;
  if (p.version == 2 && o.Morph) {
    const std::string& material = o.MorphKey.empty() ? sharedKey : o.MorphKey;
    c.morphKeys = kes::deriveKestravMorphKeys(constants->morph, runtime::AsBytes(material));
  }
  c.uplink = *parseKestravCarrier(p, o.Up);
  c.downlink = *parseKestravCarrier(p, o.Down);

  auto cfg = std::make_shared<platform::tls::Config>();
  cfg->serverName = o.SNI.empty() || o.SNI == "none" ? o.Server : o.SNI;
  cfg->nextProtos = {o.ALPN.size() == 1 ? o.ALPN[0] : std::string(p.defaultALPN)};
  cfg->minVersion = platform::tls::VersionTLS13;
  cfg->maxVersion = platform::tls::VersionTLS13;
  component::ca::Option caOpt;
  caOpt.TLSConfig = cfg;
  auto done = component::ca::GetTLSConfig(caOpt);
  if (!done) return runtime::Wrapf(done.error(), "create {} TLS configuration", p.prefix);
  c.tlsConfig = **done;

  c.addr = net::JoinHostPort(o.Server, std::to_string(o.Port));
  b.settings = o.Basic.Settings(o.Name, c.addr, constant::AdapterType::Kestrav, true);
  c.authKey = kes::deriveKestravAuthKey(*constants, p.version, runtime::AsBytes(sharedKey));

  auto& q = c.quicConfig;
  q.tls = *component::tls::UConfig(c.tlsConfig);
  q.tls.minVersion = platform::tls::VersionTLS13;
  q.enableDatagrams = true;
  q.maxDatagramFrameSize = 1400;
  q.handshakeTimeout = std::chrono::seconds(o.ConnectTimeout);
  q.idleTimeout = std::chrono::seconds(45);
  q.keepAlive = std::chrono::seconds(10);
  // The server opens no streams on a lane: no credit for any.
  q.maxIncomingStreams = 0;
  q.streamReceiveWindow = 16 << 20;
  q.connectionReceiveWindow = 32 << 20;
  b.option = std::move(o);
  return b;
}

// The Base's dialer and dial options, once the Base exists.
void kestravAttachDialer(kes::KestravCore& c, const Base& base) {
  c.dialer = base.dialer();
  c.dialOptions = base.DialOptions();
  c.packetDialer = NewAdapterPacketDialer(c.dialer);
}

bool kestravSupportUOT(const kes::KestravCore& c) {
  return !(c.uplink == kes::KestravCarrier::UDP && c.downlink == kes::KestravCarrier::UDP);
}

constant::ProxyInfo kestravProxyInfo(const Base& b, const KestravOption& o) {
  constant::ProxyInfo info = b.Base::ProxyInfo();
  info.SMUX = false;
  info.DialerProxy = o.Basic.DialerProxy;
  return info;
}

// DialContext's body for both versions: the flow as one connection.
Result<constant::ConnPtr> kestravDial(const Base& a, const kes::KestravCore& c, const Context& ctx, Metadata& m) {
  if (m.NetWork != constant::NetWork::TCP) return ErrNoSupport;
  auto conn = c.dialStream(ctx, m);
  if (!conn) return conn.error();
  return NewConn(std::move(conn).value(), a);
}

// ListenPacketContext's body for both versions: one packet flow to the
// resolved destination.
Result<constant::PacketConnPtr> kestravListenPacket(Base& a, const kes::KestravCore& c, const Context& ctx,
                                                    Metadata& m) {
  if (Error e = a.ResolveUDP(ctx, m)) return e;
  auto pc = c.listenPacket(ctx, m);
  if (!pc) return pc.error();
  return NewPacketConn(std::move(pc).value(), std::static_pointer_cast<ProxyAdapter>(a.shared_from_this()));
}

}  // namespace

Result<std::shared_ptr<KestravV2>> NewKestravV2(const KestravOption& option,
                                                const kes::KestravConstants* constants) {
  auto b = buildKestravCore(kes::kKestravV2, option, constants);
  if (!b) return b.error();
  auto a = std::make_shared<KestravV2>(b->settings, std::move(b->option), std::move(b->core));
  return a;
}

Result<std::shared_ptr<Kestrav>> NewKestrav(const KestravOption& option) {
  return NewKestrav(option, kes::BuiltinKestravConstants());
}

Result<std::shared_ptr<Kestrav>> NewKestrav(const KestravOption& option, const kes::KestravConstants* constants) {
  int version = option.Version;
  if (version == 0 && kestravOnlyALPN(option, "kv3")) version = 3;
  if (version == 3) {
    auto v3 = NewKestravV3(option, constants);
    if (!v3) return v3.error();
    BaseSettings s = option.Basic.Settings(option.Name, (*v3)->Addr(), constant::AdapterType::Kestrav, true);
    return std::make_shared<Kestrav>(s, *v3);
  }
  if (!option.Transport.empty()) return Error::New("transport requires Kestrav V3");
  if (version == 0 && kestravOnlyALPN(option, "kv2")) version = 2;
  if (version == 2) {
    auto v2 = NewKestravV2(option, constants);
    if (!v2) return v2.error();
    BaseSettings s = option.Basic.Settings(option.Name, (*v2)->Addr(), constant::AdapterType::Kestrav, true);
    return std::make_shared<Kestrav>(s, *v2);
  }
  if (version != 0 && version != 1) return Error::New("unsupported Kestrav wire version");
  if (option.Morph || !option.MorphKey.empty() || option.MorphVersion != 0 || !option.MorphPrelude.empty()) {
    return Error::New("Kestrav V1 does not support Morph");
  }
  auto b = buildKestravCore(kes::kKestravV1, option, constants);
  if (!b) return b.error();
  return std::make_shared<Kestrav>(b->settings, std::move(b->option), std::move(b->core));
}

Kestrav::Kestrav(const BaseSettings& s, KestravOption option, kes::KestravCore core)
    : Base(s), option_(std::move(option)), core_(std::move(core)) {
  kestravAttachDialer(core_, *this);
}

Kestrav::Kestrav(const BaseSettings& s, std::shared_ptr<KestravV2> v2) : Base(s), v2_(std::move(v2)) {}

Kestrav::Kestrav(const BaseSettings& s, std::shared_ptr<KestravV3> v3) : Base(s), v3_(std::move(v3)) {}

const KestravOption& Kestrav::option() const {
  if (v3_) return v3_->option();
  return v2_ ? v2_->option() : option_;
}

const kes::KestravCore& Kestrav::core() const {
  return v2_ ? v2_->core() : core_;
}

Result<constant::ConnPtr> Kestrav::DialContext(const Context& ctx, Metadata& m) {
  if (v3_) return v3_->DialContext(ctx, m);
  if (v2_) return v2_->DialContext(ctx, m);
  return kestravDial(*this, core_, ctx, m);
}

Result<constant::PacketConnPtr> Kestrav::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (v3_) return v3_->ListenPacketContext(ctx, m);
  if (v2_) return v2_->ListenPacketContext(ctx, m);
  return kestravListenPacket(*this, core_, ctx, m);
}

bool Kestrav::SupportUOT() const {
  if (v3_) return v3_->SupportUOT();
  return kestravSupportUOT(core());
}

constant::ProxyInfo Kestrav::ProxyInfo() const {
  if (v3_) return v3_->ProxyInfo();
  if (v2_) return v2_->ProxyInfo();
  return kestravProxyInfo(*this, option_);
}

KestravV2::KestravV2(const BaseSettings& s, KestravOption option, kes::KestravCore core)
    : Base(s), option_(std::move(option)), core_(std::move(core)) {
  kestravAttachDialer(core_, *this);
}

Result<constant::ConnPtr> KestravV2::DialContext(const Context& ctx, Metadata& m) {
  return kestravDial(*this, core_, ctx, m);
}

Result<constant::PacketConnPtr> KestravV2::ListenPacketContext(const Context& ctx, Metadata& m) {
  return kestravListenPacket(*this, core_, ctx, m);
}

bool KestravV2::SupportUOT() const {
  return kestravSupportUOT(core_);
}

constant::ProxyInfo KestravV2::ProxyInfo() const {
  return kestravProxyInfo(*this, option_);
}

Result<ProxyAdapterPtr> ParseKestrav(const platform::json::Map& mapping, const BasicOption& given) {
  KestravOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  if (o.Version == 3 || (o.Version == 0 && kestravOnlyALPN(o, "kv3"))) {
    for (const char* key : {"up", "down", "mux", "net"}) {
      if (mapping.count(key)) return runtime::Errorf("Kestrav V3 does not accept legacy {}", key);
    }
  }
  auto a = NewKestrav(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
