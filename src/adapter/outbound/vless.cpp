#include "adapter/outbound/vless.h"

#include "adapter/outbound/parse.h"
#include "common/convert/convert.h"
#include "common/net/context.h"
#include "common/utils/uuid.h"
#include "component/ech/ech.h"
#include "component/tls/tls.h"
#include "platform/http/http.h"
#include "runtime/errorf.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace vless = transport::vless;
namespace vmess = transport::vmess;

Result<vless::DstAddr> ParseVlessAddr(const Metadata& m, bool xudp) {
  bool udp = m.NetWork == constant::NetWork::UDP;
  if (!m.Host.empty() || !m.DstIP.IsValid()) return vless::DomainAddr(m.Host, m.DstPort, udp, udp && xudp);
  vless::DstAddr d;
  d.UDP = udp;
  d.Mux = udp && xudp;
  d.Port = m.DstPort;
  net::IP ip = m.DstIP.Unmap();
  d.AddrType = ip.Is4() ? vless::AtypIPv4 : vless::AtypIPv6;
  auto b = ip.Is4() ? ip.Bytes() : m.DstIP.Bytes();
  d.Addr.assign(b.begin(), b.end());
  return d;
}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& o) {
  VlessOption option = o;
  vless::Client client;

  // Only the first 16 characters of a flow name count.
  if (option.Flow.size() >= vless::XRV.size()) {
    std::string_view head = std::string_view(option.Flow).substr(0, vless::XRV.size());
    if (head != vless::XRV) return runtime::Errorf("unsupported xtls flow type: {}", head);
    client.addons = vless::Addons{std::string(vless::XRV), {}};
  }

  bool xudp = false, packetAddr = option.PacketAddr;
  if (option.PacketEncoding == "packetaddr" || option.PacketEncoding == "packet") {
    packetAddr = true;
  } else if (!option.PacketAddr) {
    xudp = true;
  } else {
    xudp = option.XUDP;
  }
  if (xudp) packetAddr = false;
  (void)packetAddr;

  client.uuid = common::utils::UUIDMap(option.UUID).bytes;
  std::string addr = net::JoinHostPort(option.Server, std::to_string(option.Port));

  if (!option.Encryption.empty() && option.Encryption != "none") {
    return Error::New("vless encryption is not supported in this build");
  }
  auto reality = option.RealityOpts.Parse();
  if (!reality) return reality.error();
  auto ech = option.ECHOpts.Parse();
  if (!ech) return ech.error();
  const auto& n = option.Network;
  if (n == "h2" || n == "http" || n == "grpc") {
    return runtime::Errorf("vless network {} is not supported in this build", n);
  }

  vmess::TLSConfig tls = option.TLSOpts.StreamConfig(option.ServerName.empty() ? option.Server : option.ServerName,
                                                     option.ALPN);
  tls.ClientFingerprint = option.ClientFingerprint;
  tls.ECH = *ech;
  tls.Reality = *reality;
  auto tlsConfig = tls.ToStdConfig();
  if (!tlsConfig) return tlsConfig.error();

  BaseSettings s = option.Basic.Settings(option.Name, addr, constant::AdapterType::Vless, option.UDP);
  s.XUDP = xudp;
  auto udpEncoding = xudp ? VlessUDPEncoding::XUDP : VlessUDPEncoding::PacketAddr;
  bool xhttp = n == "xhttp";  // n names a member of the option moved below
  auto v = std::make_shared<Vless>(s, std::move(option), std::move(client), udpEncoding, std::move(tls),
                                   *tlsConfig);
  if (xhttp) {
    if (Error e = v->SetupXHTTP()) return e;
  }
  return v;
}

Error Vless::SetupXHTTP() {
  XHTTPBuild b;
  b.opts = &option_.XHTTPOpts;
  b.main.Server = option_.Server;
  b.main.Port = option_.Port;
  b.main.TLS = option_.TLS;
  b.main.ALPN = option_.ALPN;
  b.main.TLSOpts = option_.TLSOpts;
  b.main.ServerName = option_.ServerName;
  b.main.ClientFingerprint = option_.ClientFingerprint;
  b.main.ECH = tls_.ECH;
  b.main.Reality = tls_.Reality;
  b.dialer = dialer_;
  b.vless = true;
  auto c = NewXHTTPClient(b);
  if (!c) return c.error();
  xhttpClient_ = *c;
  return {};
}

Error Vless::Close() {
  if (xhttpClient_) xhttpClient_->Close();
  return {};
}

Vless::Vless(const BaseSettings& s, VlessOption option, vless::Client client, VlessUDPEncoding udp,
             vmess::TLSConfig tls, std::shared_ptr<platform::tls::Config> tlsConfig)
    : Base(s),
      option_(std::move(option)),
      client_(std::move(client)),
      udpEncoding_(udp),
      tls_(std::move(tls)),
      tlsConfig_(std::move(tlsConfig)) {}

Result<vmess::WebsocketConfig> Vless::WebsocketSettings() const {
  vmess::WebsocketConfig c;
  c.Host = option_.Server;
  c.Port = std::to_string(option_.Port);
  c.Path = option_.WSOpts.Path;
  for (const auto& [name, value] : option_.WSOpts.Headers) {
    c.Headers.Add(platform::http::CanonicalHeaderKey(name), value);
  }
  c.MaxEarlyData = option_.WSOpts.MaxEarlyData;
  c.EarlyDataHeaderName = option_.WSOpts.EarlyDataHeaderName;
  c.V2rayHttpUpgrade = option_.WSOpts.V2rayHttpUpgrade;
  c.V2rayHttpUpgradeFastOpen = option_.WSOpts.V2rayHttpUpgradeFastOpen;
  c.ClientFingerprint = option_.ClientFingerprint;
  c.ECHConfig = tls_.ECH;
  std::string hostHeader = c.Headers.Get("Host");
  if (option_.TLS) {
    // The websocket offers http/1.1 whatever alpn says, and takes no
    // Reality; its server name is servername, else the Host header.
    std::string sni = !option_.ServerName.empty() ? option_.ServerName
                      : !hostHeader.empty()       ? hostHeader
                                                  : option_.Server;
    vmess::TLSConfig t = option_.TLSOpts.StreamConfig(sni, {"http/1.1"});
    auto std = t.ToStdConfig();
    if (!std) return std.error();
    c.TLS = true;
    c.TLSConfig = *std;
  } else if (hostHeader.empty()) {
    c.Headers.Set("Host", common::convert::RandHost());
    common::convert::SetUserAgent(c.Headers);
  }
  return c;
}

Result<net::ConnPtr> Vless::StreamConnContext(const Context& ctx, net::ConnPtr c, const Metadata& m) {
  bool udp = m.NetWork == constant::NetWork::UDP;
  // The destination is checked before anything reaches the server. UDP
  // goes to the resolved IP and port only.
  Metadata ipOnly;
  ipOnly.NetWork = constant::NetWork::UDP;
  ipOnly.DstIP = m.DstIP;
  ipOnly.DstPort = m.DstPort;
  auto dst = ParseVlessAddr(udp ? ipOnly : m, false);
  if (!dst) return dst.error();

  if (option_.Network == "xhttp") {
    // The XHTTP client's stream is used as it is: its requests ran TLS.
  } else if (option_.Network == "ws") {
    auto cfg = WebsocketSettings();
    if (!cfg) return cfg.error();
    auto ws = vmess::StreamWebsocketConn(ctx, c, std::move(cfg).value());
    if (!ws) return ws.error();
    c = *ws;
  } else if (option_.TLS && client_.addons && !tls_.Reality &&
             !component::tls::GetFingerprint(tls_.ClientFingerprint).second) {
    // Vision takes over the outer session part way, which only our own TLS
    // client allows: without a preset it runs with its plain hello.
    auto ucfg = component::tls::UConfig(*tlsConfig_);
    if (Error e = component::ech::ClientHandleUTLS(tls_.ECH, ctx, *ucfg)) return e;
    auto uc = component::tls::Client(c, ucfg);
    if (Error e = uc->Handshake(ctx)) return e;
    c = uc;
  } else if (option_.TLS) {
    auto tc = vmess::StreamTLSConn(ctx, c, tls_, *tlsConfig_);
    if (!tc) return tc.error();
    c = *tc;
  }
  auto done = common::net::SetupContextForConn(ctx, c);
  auto v = vless::NewConn(c, client_, std::move(dst).value());
  Error err = v ? Error{} : v.error();
  done(&err);
  if (err) return err;
  return v;
}

Result<net::ConnPtr> Vless::dialStream(const Context& ctx, const Metadata& m) {
  auto c = xhttpClient_ ? DialXHTTP(*xhttpClient_, ctx) : dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) return runtime::Errorf("{} connect error: {}", addr_, c.error().Text());
  auto s = StreamConnContext(ctx, *c, m);
  if (!s) {
    (*c)->Close();
    return runtime::Errorf("{} connect error: {}", addr_, s.error().Text());
  }
  return s;
}

Result<constant::ConnPtr> Vless::DialContext(const Context& ctx, Metadata& m) {
  auto s = dialStream(ctx, m);
  if (!s) return s.error();
  return NewConn(std::move(s).value(), *this);
}

Result<constant::PacketConnPtr> Vless::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto s = dialStream(ctx, m);
  if (!s) return s.error();
  auto rAddr = m.UDPAddr();
  if (!rAddr) {
    (*s)->Close();
    return Error::New("vless: no UDP destination address");
  }
  // Datagrams travel with the UDP command and 2-byte lengths, to the one
  // destination of the stream.
  return NewPacketConn(std::make_shared<vless::PacketConn>(*s, *rAddr),
                       std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<ProxyAdapterPtr> ParseVless(const platform::json::Map& mapping, const BasicOption& given) {
  VlessOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewVless(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
