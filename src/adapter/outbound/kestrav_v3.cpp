/*
 * Checks a version 3 option record and turns it into a ready adapter. NewKestravV3 copies the
 * record, fills in defaults, validates it, builds the TLS and QUIC settings, derives the keys and
 * puts all of this in a KestravV3Core. The KestravV3 constructor then adds the dialers, which need
 * the finished Base. After that, dials pass the request to the core and wrap what it returns as
 * this adapter's connection.
 */
#include "adapter/outbound/kestrav_v3.h"

#include <algorithm>

#include "adapter/outbound/util.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "runtime/errorf.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace kes = transport::kestrav;

namespace {

bool isLowerHex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The sizes are compared first because std::equal reads b for the full length of a. The casts keep
// bytes above 127 from reaching std::tolower as negative values, which is undefined.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// ---- options ----

Error validateKestravV3Option(std::string_view sharedKey, const KestravOption& o) {
  // The first failing check decides the error, so the order is visible to users: port 0 together
  // with a bad key reports the port. NewKestravV3 fills Transport and ConnectTimeout beforehand; a
  // direct caller that leaves them empty or zero is refused.
  if (o.Name.empty() || o.Server.empty() || o.Port < 1 || o.Port > 65535) {
    return Error::New("Kestrav V3 requires name, server and port 1..65535");
  }
  if (!isLowerHex32(sharedKey)) {
    return Error::New("Kestrav V3 key must be exactly 32 lowercase hexadecimal text characters");
  }
  // The comparison is exact, so "TCP" is refused.
  if (o.Transport != "tcp" && o.Transport != "quic") return Error::New("Kestrav V3 transport must be tcp or quic");
  if (!o.Up.empty() || !o.Down.empty() || o.Mux) return Error::New("Kestrav V3 does not support up/down/mux");
  // The name "none" is matched in any letter case, so "None" is refused as well.
  if (!o.TLS || o.SkipCertVerify || equalFoldASCII(o.SNI, "none")) {
    return Error::New("Kestrav V3 requires verified TLS 1.3");
  }
  if (!o.Pin.empty() && o.Pin != "none") return Error::New("Kestrav V3 certificate pin is unsupported by this client");
  // An empty list passes because NewKestravV3 writes the kv3 value into the TLS settings itself. A
  // list such as kv3, h2 fails even though it contains kv3.
  if (!(o.ALPN.empty() || (o.ALPN.size() == 1 && o.ALPN[0] == kes::kKestravV3ALPN))) {
    return Error::New("Kestrav V3 requires kv3 ALPN");
  }
  if (o.ConnectTimeout < 1 || o.ConnectTimeout > 60) {
    return Error::New("Kestrav V3 connect-timeout must be 1..60 seconds");
  }
  if (!o.Morph && (!o.MorphKey.empty() || o.MorphVersion != 0 || !o.MorphPrelude.empty())) {
    return Error::New("Kestrav V3 Morph options require morph=true");
  }
  // Zero means unset and passes here; NewKestravV3 later stores 3 for it when Morph is on.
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

Result<std::shared_ptr<KestravV3>> NewKestravV3(const KestravOption& option,
                                                const kes::KestravConstants* constants) {
  KestravOption o = option;
  o.Version = 3;
  if (o.Transport.empty()) o.Transport = "tcp";
  if (o.ConnectTimeout == 0) o.ConnectTimeout = 12;
  // Password wins whenever it is not empty, so a bad Password fails even beside a good Key.
  std::string sharedKey = o.Password.empty() ? o.Key : o.Password;
  if (Error e = validateKestravV3Option(sharedKey, o)) return e;
  // Option errors are reported before this one, even when the constants are absent. The check must
  // stay above the key derivations, which dereference the pointer.
  if (!constants) {
    return Error::New(
        "kestrav needs the Kestrav protocol constants, which were not supplied when this build was made "
        "(configure with -DZANTOR_KESTRAV_CONSTANTS=FILE)");
  }
  if (o.Morph && o.MorphVersion == 0) o.MorphVersion = 3;

  auto cfg = std::make_shared<platform::tls::Config>();
  cfg->serverName = o.SNI.empty() ? o.Server : o.SNI;
  cfg->nextProtos = {std::string(kes::kKestravV3ALPN)};
  // Equal lower and upper limits leave TLS 1.3 as the one version that can be negotiated.
  cfg->minVersion = platform::tls::VersionTLS13;
  cfg->maxVersion = platform::tls::VersionTLS13;
  component::ca::Option caOpt;
  caOpt.TLSConfig = cfg;
  auto done = component::ca::GetTLSConfig(caOpt);
  if (!done) return runtime::Wrapf(done.error(), "create Kestrav V3 TLS configuration");

  std::string addr = net::JoinHostPort(o.Server, std::to_string(o.Port));
  BaseSettings settings = o.Basic.Settings(o.Name, addr, constant::AdapterType::Kestrav, true);
  kes::KestravV3Core c;
  c.constants = constants;
  c.transport = o.Transport;
  c.connectTimeout = o.ConnectTimeout;
  c.morphPrelude = o.MorphPrelude;
  c.tlsConfig = **done;
  c.addr = addr;
  // The key is used as text, not decoded: its 32 characters enter the derivation as 32 bytes, not
  // 16.
  c.authKey = kes::deriveKestravV3AuthKey(*constants, runtime::AsBytes(sharedKey));
  if (o.Morph) {
    // Without a Morph key of its own, Morph derives its keys from the shared key.
    const std::string& material = o.MorphKey.empty() ? sharedKey : o.MorphKey;
    c.morphKeys = kes::deriveKestravV3MorphKeys(*constants, runtime::AsBytes(material));
  }
  auto& q = c.quicConfig;
  // The QUIC settings get their own copy of the TLS settings, so the changes below do not reach
  // c.tlsConfig.
  q.tls = *component::tls::UConfig(c.tlsConfig);
  q.tls.minVersion = platform::tls::VersionTLS13;
  // No carrier resumes a session: each one's tag binds its own handshake.
  q.tls.clientSessionCache = nullptr;
  q.enableDatagrams = true;
  q.maxDatagramFrameSize = 1400;
  q.handshakeTimeout = std::chrono::seconds(o.ConnectTimeout);
  // A keepalive every 10 seconds falls well inside the 45 second idle limit, so a quiet but living
  // connection stays open.
  q.idleTimeout = std::chrono::seconds(45);
  q.keepAlive = std::chrono::seconds(10);
  // That is 16 MiB for a stream and 32 MiB for the connection, so two streams with full windows
  // use up the connection's share.
  q.streamReceiveWindow = 16 << 20;
  q.connectionReceiveWindow = 32 << 20;
  // The option is moved away here, so whatever is taken from it has to be read above this line.
  return std::make_shared<KestravV3>(settings, std::move(o), std::move(c));
}

KestravV3::KestravV3(const BaseSettings& s, KestravOption option, kes::KestravV3Core core)
    : Base(s), option_(std::move(option)), core_(std::move(core)) {
  // The carriers dial through the Base's dialer, which exists from here on.
  core_.dialer = dialer();
  core_.dialOptions = DialOptions();
  core_.packetDialer = NewAdapterPacketDialer(core_.dialer);
}

Result<constant::ConnPtr> KestravV3::DialContext(const Context& ctx, Metadata& m) {
  if (m.NetWork != constant::NetWork::TCP) return ErrNoSupport;
  auto c = core_.dialStream(ctx, m);
  if (!c) return c.error();
  return NewConn(std::move(c).value(), *this);
}

Result<constant::PacketConnPtr> KestravV3::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto pc = core_.listenPacket(ctx, m);
  if (!pc) return pc.error();
  // shared_from_this works only on an object owned by a shared_ptr, which is how NewKestravV3
  // creates it.
  return NewPacketConn(std::move(pc).value(), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

// The default has already been written as "tcp" into the stored option, so this exact comparison
// covers an unset transport too.
bool KestravV3::SupportUOT() const {
  return option_.Transport == "tcp";
}

constant::ProxyInfo KestravV3::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  // Reported as off whatever Base says; the validation refuses the mux option as well.
  info.SMUX = false;
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

}  // namespace zantor::adapter::outbound
