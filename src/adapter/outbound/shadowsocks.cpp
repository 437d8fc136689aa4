/*
 * Turns a Shadowsocks option map into an adapter and dials through it. ParseShadowSocks decodes
 * the map, and NewShadowSocks builds the cipher method, the plug-in and the kcptun client up
 * front, so that bad settings fail there and not at the first dial. A plug-in becomes a closure
 * over prepared settings, which StreamConnContext runs on a fresh server connection before the
 * method puts the destination on top of it; kcptun supplies the connection itself instead.
 * Datagrams go out on a socket of their own or, with UDP over TCP, through a stream that
 * DialContext opens.
 */
#include "adapter/outbound/shadowsocks.h"

#include "adapter/outbound/parse.h"
#include "adapter/outbound/util.h"
#include "common/net/conn.h"
#include "common/net/context.h"
#include "common/net/packet/packet.h"
#include "ntp/time.h"
#include "protocol/shadowsocks/cipher/cipher.h"
#include "protocol/uot/uot.h"
#include "runtime/errorf.h"
#include "transport/gost/websocket.h"
#include "transport/restls/restls.h"
#include "transport/shadowtls/shadowtls.h"
#include "transport/simple_obfs/obfs.h"
#include "transport/v2ray_plugin/v2ray_plugin.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace ss = protocol::shadowsocks;
using platform::socksaddr::Destination;

namespace {

// The plug-in transports this type names that this build does not speak: a
// map that asks for one fails rather than silently speaking plain
// Shadowsocks to a server that expects the plug-in.
template <class T>
Error decodePluginOptions(const ShadowSocksOption& o, T* dst) {
  // Without plugin-opts this is an empty map, so the decoder names the required keys as unset
  // instead of the plug-in running on defaults.
  platform::json::Map m(o.PluginOpts.begin(), o.PluginOpts.end());
  return common::structure::NewDecoder(common::structure::ObfsSettings()).Decode(m, dst);
}

// The mode is compared exactly, so only lower-case "tls" and "http" pass. The layers hold copies
// of the host and port because they run at each dial, long after the option passed in here may be
// gone.
Result<PluginLayer> newObfsPlugin(const ShadowSocksOption& o, const std::string& addr) {
  SimpleObfsOption opt;
  if (Error e = decodePluginOptions(o, &opt)) return runtime::Wrapf(e, "ss {} initialize obfs error", addr);
  if (opt.Mode != "tls" && opt.Mode != "http") return runtime::Errorf("ss {} obfs mode error: {}", addr, opt.Mode);
  // An omitted host is replaced before either mode uses it, so both the TLS layer and the HTTP
  // check see the final name.
  std::string host = opt.Host.empty() ? std::string(kDefaultObfsHost) : opt.Host;
  if (opt.Mode == "tls")
    return PluginLayer([host](const Context&, net::ConnPtr c) -> Result<net::ConnPtr> {
      return net::ConnPtr(std::make_shared<transport::simple_obfs::TLSObfs>(std::move(c), host));
    });
  // Reached in http mode only, since the tls branch has returned. A host that fails is refused
  // while the adapter is built, not once per connection.
  if (Error e = transport::simple_obfs::CheckHTTPHost(host))
    return runtime::Wrapf(e, "ss {} initialize obfs error", addr);
  std::string port = std::to_string(o.Port);
  return PluginLayer([host, port](const Context&, net::ConnPtr c) -> Result<net::ConnPtr> {
    return net::ConnPtr(std::make_shared<transport::simple_obfs::HTTPObfs>(std::move(c), host, port));
  });
}

// The plug-ins' TLS is the standard client, which cannot send ECH: a map
// that asks for it would fail every dial.
const Error errPluginECH = Error::New("the plug-in's TLS client cannot do ECH");
// Without a server name the certificate cannot be checked.
const Error errPluginNoHost = Error::New("the plug-in's TLS needs a host");

// The v2ray-plugin's TLS settings; a Host header names the server the TLS
// handshake asks for too.
Error setV2rayPluginTLS(const V2rayObfsOption& opt, transport::v2ray_plugin::Option* v) {
  // Two separate refusals: settings that do not parse give their own error, and settings that
  // parse to a real configuration give errPluginECH. Past both, *ech is empty, and that empty
  // value is what v receives below.
  auto ech = opt.ECHOpts.Parse();
  if (!ech) return ech.error();
  if (*ech) return errPluginECH;
  // The host option is the starting name and a non-empty Host header overrides it, whatever the
  // header's case. With host "a.test" and a header "HOST: b.test" the handshake asks for "b.test";
  // with an empty header value it stays "a.test".
  std::string serverName = opt.Host;
  for (const auto& [name, value] : opt.Headers)
    if (common::structure::EqualFold(name, "host") && !value.empty()) serverName = value;
  // An empty name is accepted only when the certificate is not going to be checked.
  if (serverName.empty() && !opt.TLSOpts.SkipCertVerify) return errPluginNoHost;
  // http/1.1 is the one protocol named, as the websocket upgrade is an HTTP/1.1 request. Nothing
  // has been written to v so far, so a failure leaves it untouched.
  auto tls = opt.TLSOpts.StreamConfig(serverName, {"http/1.1"}).ToStdConfig();
  if (!tls) return tls.error();
  v->TLS = true;
  v->TLSConfig = *tls;
  v->ECHConfig = *ech;
  return {};
}

// Follows the common pattern of the plug-in builders: decode, refuse an unknown mode, fill the
// transport's option, check it, then capture it in the layer. Errors found here carry
// "initialize"; those from the layer at dial time carry "connect error".
Result<PluginLayer> newV2rayPlugin(const ShadowSocksOption& o, const std::string& addr) {
  V2rayObfsOption opt;
  if (Error e = decodePluginOptions(o, &opt)) return runtime::Wrapf(e, "ss {} initialize v2ray-plugin error", addr);
  if (opt.Mode != "websocket") return runtime::Errorf("ss {} obfs mode error: {}", addr, opt.Mode);
  transport::v2ray_plugin::Option v;
  v.Host = opt.Host;
  v.Path = opt.Path;
  v.Headers = opt.Headers;
  v.Mux = opt.Mux;
  v.V2rayHttpUpgrade = opt.V2rayHttpUpgrade;
  v.V2rayHttpUpgradeFastOpen = opt.V2rayHttpUpgradeFastOpen;
  // The TLS keys are acted on only when tls is set: ech-opts given without it does not lead to
  // errPluginECH.
  if (opt.TLS) {
    if (Error e = setV2rayPluginTLS(opt, &v)) return runtime::Wrapf(e, "ss {} initialize v2ray-plugin error", addr);
  }
  // Runs after the TLS fields are filled, so that it checks the very option the layer is about to
  // capture.
  if (Error e = transport::v2ray_plugin::CheckOption(v)) {
    return runtime::Wrapf(e, "ss {} initialize v2ray-plugin error", addr);
  }
  std::string server = addr;
  // Captures v and the address by value. The layer is called again for each dial, so it must not
  // use up v, only the connection handed to it.
  return PluginLayer([v, server](const Context& ctx, net::ConnPtr c) -> Result<net::ConnPtr> {
    auto r = transport::v2ray_plugin::NewV2rayObfs(ctx, std::move(c), v);
    if (!r) return runtime::Wrapf(r.error(), "{} connect error", server);
    return r;
  });
}

// The gost-plugin's TLS settings, and the TLS configuration made from them
// once here: every connection would make the same.
Error setGostPluginTLS(const GostObfsOption& opt, transport::gost::Option* g) {
  // The same two refusals as for the v2ray-plugin: unparsable settings, then any real ECH
  // configuration.
  auto ech = opt.ECHOpts.Parse();
  if (!ech) return ech.error();
  if (*ech) return errPluginECH;
  // WebsocketTLSConfig reads its settings from g, so they have to be stored before it is called.
  // After an error g is left half filled; newGostPlugin then returns and drops it.
  g->TLS = true;
  g->SkipCertVerify = opt.TLSOpts.SkipCertVerify;
  g->Fingerprint = opt.TLSOpts.Fingerprint;
  g->Certificate = opt.TLSOpts.Certificate;
  g->PrivateKey = opt.TLSOpts.PrivateKey;
  g->ECHConfig = *ech;
  auto tls = transport::gost::WebsocketTLSConfig(*g);
  if (!tls) return tls.error();
  // The websocket's host stands in for an empty name.
  if ((*tls)->serverName.empty() && g->Host.empty() && !g->SkipCertVerify) return errPluginNoHost;
  // Kept in g, which the layer captures, so that each connection can use this configuration.
  g->TLSConfig = *tls;
  return {};
}

// Works like newV2rayPlugin, but the server name falls back to the websocket's host inside the TLS
// settings, and Headers are not searched for a name here.
Result<PluginLayer> newGostPlugin(const ShadowSocksOption& o, const std::string& addr) {
  GostObfsOption opt;
  if (Error e = decodePluginOptions(o, &opt)) return runtime::Wrapf(e, "ss {} initialize gost-plugin error", addr);
  if (opt.Mode != "websocket") return runtime::Errorf("ss {} obfs mode error: {}", addr, opt.Mode);
  transport::gost::Option g;
  g.Host = opt.Host;
  g.Path = opt.Path;
  g.Headers = opt.Headers;
  g.Mux = opt.Mux;
  if (opt.TLS) {
    // g.Host must be set by this point, because the check for a missing server name looks at it.
    if (Error e = setGostPluginTLS(opt, &g)) return runtime::Wrapf(e, "ss {} initialize gost-plugin error", addr);
  }
  // Comes last, so that the check covers the TLS settings as well as the host, path and headers.
  if (Error e = transport::gost::CheckWebsocketOption(g)) {
    return runtime::Wrapf(e, "ss {} initialize gost-plugin error", addr);
  }
  std::string server = addr;
  return PluginLayer([g, server](const Context& ctx, net::ConnPtr c) -> Result<net::ConnPtr> {
    auto r = transport::gost::NewGostWebsocket(ctx, std::move(c), g);
    if (!r) return runtime::Wrapf(r.error(), "{} connect error", server);
    return r;
  });
}

// The layer needs no mode: the version picks the protocol, and NewConfig refuses one it does not
// know, such as 4.
Result<PluginLayer> newShadowTLSPlugin(const ShadowSocksOption& o, const std::string& addr) {
  ShadowTLSPluginOption opt;
  if (Error e = decodePluginOptions(o, &opt))
    return runtime::Wrapf(e, "ss {} initialize shadow-tls-plugin error", addr);
  transport::shadowtls::ShadowTLSOption st;
  st.Password = opt.Password;
  st.Host = opt.Host;
  st.Fingerprint = opt.TLSOpts.Fingerprint;
  st.Certificate = opt.TLSOpts.Certificate;
  st.PrivateKey = opt.TLSOpts.PrivateKey;
  st.SkipCertVerify = opt.TLSOpts.SkipCertVerify;
  // Taken from the proxy's own options, not from plugin-opts, unlike the other settings here.
  st.ClientFingerprint = o.ClientFingerprint;
  st.Version = opt.Version;
  // Only an absent list gets the default pair. A list that is present but empty is passed on
  // empty, which is why the option is an optional and not a plain vector.
  st.ALPN = opt.ALPN ? *opt.ALPN : std::vector<std::string>{"h2", "http/1.1"};
  auto cfg = transport::shadowtls::NewConfig(std::move(st));
  if (!cfg) return runtime::Wrapf(cfg.error(), "ss {} initialize shadow-tls-plugin error", addr);
  // Copies of the layer then share one constant configuration, and the reference passed to
  // NewShadowTLS stays valid as long as the closure exists.
  auto shared = std::make_shared<const transport::shadowtls::Config>(std::move(cfg).value());
  return PluginLayer([shared](const Context& ctx, net::ConnPtr c) -> Result<net::ConnPtr> {
    return transport::shadowtls::NewShadowTLS(ctx, std::move(c), *shared);
  });
}

Result<PluginLayer> newRestlsPlugin(const ShadowSocksOption& o, const std::string& addr) {
  RestlsPluginOption opt;
  if (Error e = decodePluginOptions(o, &opt)) return runtime::Wrapf(e, "ss {} initialize restls-plugin error", addr);
  // The keys come from the password alone; no server authenticates by an
  // empty one.
  if (opt.Password.empty())
    return runtime::Errorf("ss {} initialize restls-plugin error: empty password", addr);
  // Parses the version hint and the script, so a hint such as "tls1.3" or a malformed script fails
  // here and not in a handshake.
  auto cfg = transport::restls::NewRestlsConfig(opt.Host, opt.Password, opt.VersionHint, opt.RestlsScript,
                                                o.ClientFingerprint);
  if (!cfg) return runtime::Wrapf(cfg.error(), "ss {} initialize restls-plugin error", addr);
  std::shared_ptr<const transport::restls::Config> shared = *cfg;
  std::string server = addr;
  return PluginLayer([shared, server](const Context& ctx, net::ConnPtr c) -> Result<net::ConnPtr> {
    auto r = transport::restls::NewRestls(ctx, std::move(c), shared);
    if (!r) return runtime::Wrapf(r.error(), "{} (restls) connect error", server);
    // Converts the pointer NewRestls returns to the general connection type that a PluginLayer
    // must give back.
    return net::ConnPtr(*r);
  });
}

// The layer a plug-in puts between the server's connection and the
// Shadowsocks stream; none for the other plug-in values (kcptun replaces
// the connection instead, see NewShadowSocks).
Result<PluginLayer> newPlugin(const ShadowSocksOption& o, const std::string& addr) {
  if (o.Plugin == "obfs") return newObfsPlugin(o, addr);
  if (o.Plugin == "v2ray-plugin") return newV2rayPlugin(o, addr);
  if (o.Plugin == "gost-plugin") return newGostPlugin(o, addr);
  if (o.Plugin == "shadow-tls") return newShadowTLSPlugin(o, addr);
  if (o.Plugin == "restls") return newRestlsPlugin(o, addr);
  // An empty function tests false, which StreamConnContext takes to mean no layer. Names are
  // matched exactly, so "Obfs" ends here too, as does "kcptun".
  return PluginLayer();
}

}  // namespace

// Checks run in a fixed order (cipher, plug-in, kcptun, UDP over TCP version), and the first
// failure is the one reported. The joined address goes into the messages and is also what the
// adapter dials; an IPv6 server gets brackets, so "::1" with port 1 becomes "[::1]:1".
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& o) {
  std::string addr = net::JoinHostPort(o.Server, std::to_string(o.Port));
  ss::MethodOptions mo;
  mo.Password = o.Password;
  mo.TimeFunc = ntp::EngineTime;
  auto method = ss::cipher::CreateMethod(o.Cipher, mo);
  if (!method) return runtime::Wrapf(method.error(), "ss {} cipher: {} initialize error", addr, o.Cipher);
  auto plugin = newPlugin(o, addr);
  if (!plugin) return plugin.error();
  std::shared_ptr<transport::kcptun::Client> kcptun;
  // newPlugin has returned an empty layer for this name. The client is made here instead, because
  // it replaces the TCP connection and does not wrap it.
  if (o.Plugin == "kcptun") {
    KcptunOption ko;
    platform::json::Map opts(o.PluginOpts.begin(), o.PluginOpts.end());
    if (Error e = common::structure::NewDecoder(common::structure::ProxySettings()).Decode(opts, &ko))
      return runtime::Wrapf(e, "ss {} initialize kcptun-plugin error", addr);
    // Only the settings are judged here, for instance a conn of 65536 is refused; sessions are
    // dialled later, from DialContext.
    auto c = transport::kcptun::Client::New(ko.ToConfig());
    if (!c) return runtime::Wrapf(c.error(), "ss {} initialize kcptun-plugin error", addr);
    kcptun = std::move(*c);
  }
  ShadowSocksOption option = o;
  // Zero means the key was not given and selects version 1. The version is checked even when UDP
  // over TCP is off, so 3 or -1 is refused either way. The change is made on a copy, as o is the
  // caller's.
  if (option.UDPOverTCPVersion == 0) option.UDPOverTCPVersion = 1;
  if (option.UDPOverTCPVersion != 1 && option.UDPOverTCPVersion != 2)
    return runtime::Errorf("ss {} unknown udp over tcp protocol version: {}", addr, o.UDPOverTCPVersion);
  BaseSettings s = o.Basic.Settings(o.Name, addr, constant::AdapterType::Shadowsocks, o.UDP);
  // The adapter has to live in a shared_ptr, since ListenPacketContext calls shared_from_this.
  return std::make_shared<ShadowSocks>(s, std::move(option), std::move(method).value(),
                                       std::move(plugin).value(), std::move(kcptun));
}

ShadowSocks::ShadowSocks(const BaseSettings& s, ShadowSocksOption option, ss::MethodPtr method,
                         PluginLayer plugin, std::shared_ptr<transport::kcptun::Client> kcptun)
    : Base(s),
      option_(std::move(option)),
      method_(std::move(method)),
      plugin_(std::move(plugin)),
      kcptun_(std::move(kcptun)) {}

// KCP sockets are opened under the background context, so no caller's context ends them; closing
// the client is tied to the adapter's end instead.
ShadowSocks::~ShadowSocks() {
  if (kcptun_) kcptun_->Close();
}

// Applies the plug-in layer, picks the destination, then lets the method start its stream. It does
// not close the connection on failure: the caller still holds the one it dialled and must close
// it.
Result<net::ConnPtr> ShadowSocks::StreamConnContext(const Context& ctx, net::ConnPtr c, const Metadata& m) {
  if (plugin_) {
    auto p = plugin_(ctx, c);
    if (!p) return p.error();
    c = std::move(p).value();
  }
  Destination dest;
  // With UDP over TCP the server is asked for a reserved name, not for the real destination, and
  // the name also tells it the version. The real address follows inside the stream, in the request
  // that ListenPacketContext builds.
  if (m.NetWork == constant::NetWork::UDP && option_.UDPOverTCP) {
    dest = Destination::FromFqdn(
        option_.UDPOverTCPVersion == 2 ? protocol::uot::kMagicAddressV2 : protocol::uot::kMagicAddressV1, 0);
  } else if (!m.Host.empty()) {
    if (auto ip = net::IP::Parse(m.Host)) {
      dest = Destination{*ip, {}, m.DstPort};
    } else {
      dest = Destination::FromFqdn(m.Host, m.DstPort);
    }
  } else if (m.DstIP.IsValid()) {
    dest = Destination{m.DstIP, {}, m.DstPort};
  } else {
    dest = Destination::FromFqdn("<nil>", m.DstPort);
  }
  // A layer below that still has its own handshake to send takes the
  // request with the first payload; otherwise it goes now.
  if (common::net::NeedHandshake(c)) return method_->DialEarlyConn(c, dest);
  // Ties the context to the connection while the request is written. done must run whether or not
  // DialConn succeeded, and it takes the error by address and may set it, so err is tested only
  // afterwards.
  auto done = common::net::SetupContextForConn(ctx, c);
  auto r = method_->DialConn(c, dest);
  Error err = r ? Error() : r.error();
  done(&err);
  if (err) return err;
  return r;
}

Result<constant::ConnPtr> ShadowSocks::DialContext(const Context& ctx, Metadata& m) {
  if (kcptun_) {
    // The KCP sessions replace the TCP connection: each dial is a stream of
    // one of them, and a new session dials UDP towards the server.
    auto dial = [this](const Context& c) -> Result<transport::kcptun::DialResult> {
      // The lookup belongs to the dial in progress and keeps its context; only the socket below is
      // detached from it.
      auto server = resolveUDPAddr(c, "udp", addr_, prefer_);
      if (!server) return server.error();
      // The socket outlives this dial: it carries the KCP session for every
      // later stream, so it must not be tied to the caller's context.
      auto pc = dialer_->ListenPacket(runtime::Background(), "udp", "", *server);
      if (!pc) return pc.error();
      return transport::kcptun::DialResult{*pc, net::Addr::Udp(*server)};
    };
    // A failure after this point closes just the stream, not the session, which other dials may be
    // using.
    auto st = kcptun_->OpenStream(ctx, dial);
    if (!st) return runtime::Wrapf(st.error(), "{} connect error", addr_);
    auto s = StreamConnContext(ctx, *st, m);
    if (!s) {
      (*st)->Close();
      return s.error();
    }
    return NewConn(std::move(s).value(), *this);
  }
  auto c = dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) return runtime::Wrapf(c.error(), "{} connect error", addr_);
  // The raw connection stays in c, so that a failed plug-in or Shadowsocks handshake can still
  // close it.
  auto s = StreamConnContext(ctx, *c, m);
  if (!s) {
    (*c)->Close();
    return s.error();
  }
  return NewConn(std::move(s).value(), *this);
}

// Gives datagrams one of two paths. Both resolve the destination locally first, but over TCP the
// stream is already open by then, so each later failure has to close it.
Result<constant::PacketConnPtr> ShadowSocks::ListenPacketContext(const Context& ctx, Metadata& m) {
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  if (option_.UDPOverTCP) {
    // m must be marked as UDP here, or StreamConnContext would ask the server for the real
    // destination and not for the reserved name.
    auto stream = DialContext(ctx, m);
    if (!stream) return stream.error();
    if (Error e = ResolveUDP(ctx, m)) {
      (*stream)->Close();
      return e;
    }
    // Read after ResolveUDP, which has had its chance to turn a host name in m into an address.
    auto to = m.UDPAddr();
    if (!to) {
      (*stream)->Close();
      return Error::New("ss: no UDP destination");
    }
    protocol::uot::Request req{false, Destination::FromAddrPort(to->addrPort)};
    // The same version chose the reserved name sent when the stream was dialled. The two choices
    // must agree, or the server would read one format while this side writes the other.
    net::PacketConnPtr pc = option_.UDPOverTCPVersion == 2 ? protocol::uot::NewLazyConn(*stream, req)
                                                           : protocol::uot::NewConn(*stream, req);
    return NewPacketConn(common::net::packet::NewThreadSafePacketConn(std::move(pc)), self);
  }
  // Done before a socket exists, so a failed lookup leaves nothing to close.
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto server = resolveUDPAddr(ctx, "udp", addr_, prefer_);
  if (!server) return server.error();
  auto pc = dialer_->ListenPacket(ctx, "udp", "", *server);
  if (!pc) return pc.error();
  // The socket only ever talks to the server. The method gets the server's address and wraps each
  // datagram with its real destination.
  return NewPacketConn(method_->DialPacketConn(*pc, net::Addr::Udp(*server)), self);
}

// Decodes the map over the given basic options, then builds the adapter; the errors of either step
// are returned as they are.
Result<ProxyAdapterPtr> ParseShadowSocks(const platform::json::Map& mapping, const BasicOption& given) {
  ShadowSocksOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewShadowSocks(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
