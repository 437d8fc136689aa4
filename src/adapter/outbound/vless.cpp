#include "adapter/outbound/vless.h"

#include "adapter/outbound/parse.h"
#include "adapter/outbound/vmess.h"
#include "common/convert/convert.h"
#include "common/net/context.h"
#include "common/net/packet/packet.h"
#include "common/utils/uuid.h"
#include "component/ech/ech.h"
#include "component/tls/tls.h"
#include "platform/http/http.h"
#include "protocol/vmess/packetaddr.h"
#include "protocol/vmess/xudp.h"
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

  // UDP goes as XUDP unless packet addresses are asked for, by the
  // encoding or by packet-addr without xudp; there is no third way.
  bool xudp = false;
  if (option.PacketEncoding == "packetaddr" || option.PacketEncoding == "packet") {
    xudp = false;
  } else if (!option.PacketAddr) {
    xudp = true;
  } else {
    xudp = option.XUDP;
  }

  client.uuid = common::utils::UUIDMap(option.UUID).bytes;
  std::string addr = net::JoinHostPort(option.Server, std::to_string(option.Port));

  auto encryption = vless::encryption::NewClient(option.Encryption);
  if (!encryption) return encryption.error();
  auto reality = option.RealityOpts.Parse();
  if (!reality) return reality.error();
  auto ech = option.ECHOpts.Parse();
  if (!ech) return ech.error();
  const auto& n = option.Network;
  if (n == "h2" && option.HTTP2Opts.Host.empty()) option.HTTP2Opts.Host = {DefaultHTTP2Host};

  // HTTP/2 and the gRPC tunnel offer h2 alone.
  std::vector<std::string> alpn = n == "h2" || n == "grpc" ? std::vector<std::string>{"h2"} : option.ALPN;
  component::tls::TLSConfig tls =
      option.TLSOpts.StreamConfig(option.ServerName.empty() ? option.Server : option.ServerName, alpn);
  tls.ClientFingerprint = option.ClientFingerprint;
  tls.ECH = *ech;
  tls.Reality = *reality;
  auto tlsConfig = tls.ToStdConfig();
  if (!tlsConfig) return tlsConfig.error();
  // Settings no handshake can use refuse the map; the XHTTP client judges
  // each of its sides. The websocket takes no Reality, and Vision without a
  // preset or Reality runs the engine's own client, which needs no preset
  // for ECH.
  bool plainTCP = n != "ws" && n != "grpc" && n != "h2" && n != "http" && n != "xhttp";
  bool ownClient = plainTCP && client.addons && !tls.Reality &&
                   !component::tls::GetFingerprint(tls.ClientFingerprint).second;
  if (option.TLS && n != "xhttp" && !ownClient) {
    component::tls::TLSConfig used = tls;
    if (n == "ws") used.Reality = nullptr;
    if (Error e = component::tls::SettingsError(used)) return e;
  }

  BaseSettings s = option.Basic.Settings(option.Name, addr, constant::AdapterType::Vless, option.UDP);
  s.XUDP = xudp;
  auto udpEncoding = xudp ? VlessUDPEncoding::XUDP : VlessUDPEncoding::PacketAddr;
  bool xhttp = n == "xhttp";  // n names a member of the option moved below
  auto v = std::make_shared<Vless>(s, std::move(option), std::move(client), udpEncoding, std::move(tls),
                                   *tlsConfig, std::move(encryption).value());
  if (xhttp) {
    if (Error e = v->SetupXHTTP()) return e;
  }
  // Request texts every dial would refuse to send refuse the map.
  if (Error e = v->CheckRequestTexts()) return e;
  return v;
}

Error Vless::CheckRequestTexts() const {
  if (option_.Network == "ws") {
    auto c = WebsocketSettings();
    if (!c) return c.error();
    return vmess::CheckWebsocketConfig(std::move(c).value());
  }
  if (option_.Network == "http") return vmess::CheckHTTPConfig(HTTPSettings());
  if (option_.Network == "h2") return vmess::CheckH2Config(H2Settings());
  if (option_.Network == "grpc") {
    return transport::gun::CheckConfig(GunConfig(option_.GrpcOpts, StreamGunHost(option_.ServerName, addr_)));
  }
  return {};
}

Error Vless::SetupXHTTP() {
  auto c = NewAdapterXHTTPClient(option_, tls_, dialer_, DialOptions(), true);
  if (!c) return c.error();
  xhttpClient_ = *c;
  return {};
}

Vless::Vless(const BaseSettings& s, VlessOption option, vless::Client client, VlessUDPEncoding udp,
             component::tls::TLSConfig tls, std::shared_ptr<platform::tls::Config> tlsConfig,
             std::shared_ptr<vless::encryption::ClientInstance> encryption)
    : Base(s),
      option_(std::move(option)),
      client_(std::move(client)),
      udpEncoding_(udp),
      tls_(std::move(tls)),
      tlsConfig_(std::move(tlsConfig)),
      encryption_(std::move(encryption)) {
  if (option_.Network == "grpc") {
    gunClient_ =
        NewStreamGunClient(dialer_, addr_, option_.GrpcOpts, option_.ServerName, option_.TLS, tls_, tlsConfig_);
  }
}

Error Vless::Close() {
  if (xhttpClient_) xhttpClient_->Close();
  return gunClient_ ? gunClient_->Close() : Error{};
}

vmess::H2Config Vless::H2Settings() const {
  return {option_.HTTP2Opts.Host, option_.HTTP2Opts.Path};
}

vmess::HTTPConfig Vless::HTTPSettings() const {
  return {option_.HTTPOpts.Method, option_.Server, option_.HTTPOpts.Path, option_.HTTPOpts.Headers};
}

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
    component::tls::TLSConfig t = option_.TLSOpts.StreamConfig(sni, {"http/1.1"});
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
  // goes to the resolved IP and port only; XUDP streams carry the mux
  // command, packet addresses name the fixed packet-address domain.
  Metadata ipOnly;
  ipOnly.NetWork = constant::NetWork::UDP;
  ipOnly.DstIP = m.DstIP;
  ipOnly.DstPort = m.DstPort;
  auto dst = !udp ? ParseVlessAddr(m, false)
             : udpEncoding_ == VlessUDPEncoding::PacketAddr
                 ? vless::DomainAddr(protocol::vmess::packetaddr::SeqPacketMagicAddress, 443, true, false)
                 : ParseVlessAddr(ipOnly, udpEncoding_ == VlessUDPEncoding::XUDP);
  if (!dst) return dst.error();

  if (option_.Network == "xhttp") {
    // The XHTTP client's stream is used as it is: its requests ran TLS.
  } else if (option_.Network == "ws") {
    auto cfg = WebsocketSettings();
    if (!cfg) return cfg.error();
    auto ws = vmess::StreamWebsocketConn(ctx, c, std::move(cfg).value());
    if (!ws) return ws.error();
    c = *ws;
  } else if (option_.Network == "grpc") {
    // The tunnel's stream is used as it is.
  } else if (option_.Network == "h2" || option_.Network == "http") {
    if (option_.TLS) {
      auto tc = component::tls::StreamTLSConn(ctx, c, tls_, *tlsConfig_);
      if (!tc) return tc.error();
      c = *tc;
    }
    if (option_.Network == "http") {
      c = vmess::StreamHTTPConn(c, HTTPSettings());
    } else {
      auto hc = vmess::StreamH2Conn(ctx, c, H2Settings());
      if (!hc) return hc.error();
      c = *hc;
    }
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
    auto tc = component::tls::StreamTLSConn(ctx, c, tls_, *tlsConfig_);
    if (!tc) return tc.error();
    c = *tc;
  }
  auto done = common::net::SetupContextForConn(ctx, c);
  // The encryption layer sits between the transport and the VLESS stream.
  auto v = [&]() -> Result<net::ConnPtr> {
    net::ConnPtr inner = c;
    if (encryption_) {
      auto ec = encryption_->Handshake(ctx, c);
      if (!ec) return ec.error();
      inner = *ec;
    }
    return vless::NewConn(inner, client_, std::move(dst).value());
  }();
  Error err = v ? Error{} : v.error();
  done(&err);
  if (err) return err;
  return v;
}

Result<net::ConnPtr> Vless::dialStream(const Context& ctx, const Metadata& m) {
  auto c = xhttpClient_ ? DialXHTTP(*xhttpClient_, ctx)
           : gunClient_ ? Result<net::ConnPtr>(gunClient_->Dial())
                        : dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) return runtime::Wrapf(c.error(), "{} connect error", addr_);
  auto s = StreamConnContext(ctx, *c, m);
  if (!s) {
    (*c)->Close();
    return runtime::Wrapf(s.error(), "{} connect error", addr_);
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
  net::PacketConnPtr pc;
  if (udpEncoding_ == VlessUDPEncoding::XUDP) {
    // Frames of the mux format, any destination per packet; the first
    // frame carries the source's global id.
    auto d = protocol::vmess::DestinationOf(*rAddr);
    if (!d) {
      (*s)->Close();
      return Error::New("vless: no UDP destination address");
    }
    pc = common::net::packet::NewThreadSafePacketConn(
        std::make_shared<protocol::vmess::XUDPConn>(*s, *d, XUDPGlobalID(m)));
  } else {
    // Packet addresses inside the UDP command's 2-byte length framing: the
    // stream names the fixed packet-address domain, each packet its own
    // destination.
    pc = std::make_shared<protocol::vmess::packetaddr::PacketConn>(std::make_shared<vless::PacketConn>(*s, *rAddr),
                                                                   *rAddr);
  }
  return NewPacketConn(pc, std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<ProxyAdapterPtr> ParseVless(const platform::json::Map& mapping, const BasicOption& given) {
  VlessOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewVless(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
