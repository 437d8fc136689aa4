/*
 * Builds the AnyTLS outbound adapter and opens its streams. Construction checks the options, turns
 * them into TLS settings, prepares an XHTTP client when that network is chosen, and creates the
 * pool client last, from all of these. Afterwards both TCP and UDP go through that client's
 * CreateProxy: a TCP dial names the real destination, while UDP names a fixed magic host and wraps
 * the stream as a packet connection.
 */
#include "adapter/outbound/anytls.h"

#include <algorithm>

#include "adapter/outbound/parse.h"
#include "common/net/packet/packet.h"
#include "protocol/uot/uot.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
using platform::socksaddr::Destination;

Destination AnyTLSDestination(std::string_view host, uint16_t port) {
  std::string_view h = host;
  // "[2001:db8::1]" becomes "2001:db8::1", which parses as an address; text that does not parse is
  // kept as a domain name. The size test comes first because front and back must not be called on
  // empty text.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (auto ip = net::IP::Parse(h)) return Destination{*ip, {}, port};
  return Destination::FromFqdn(std::string(h), port);
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& o) {
  // The session is authenticated by the password's hash alone: without
  // one no server can take it.
  if (o.Password.empty()) return Error::New("anytls password is empty");
  // A working copy, since the network is normalised below: "TCP" becomes "tcp" and an empty value
  // means "tcp".
  AnyTLSOption option = o;
  std::transform(option.Network.begin(), option.Network.end(), option.Network.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (option.Network.empty()) option.Network = "tcp";
  if (option.Network != "tcp" && option.Network != "xhttp") {
    return Error::New("anytls only supports tcp and xhttp networks");
  }
  std::string addr = net::JoinHostPort(option.Server, std::to_string(option.Port));
  BaseSettings s = option.Basic.Settings(option.Name, addr, constant::AdapterType::AnyTLS, option.UDP);

  auto reality = option.RealityOpts.Parse();
  if (!reality) return reality.error();
  auto ech = option.ECHOpts.Parse();
  if (!ech) return ech.error();

  // Without an SNI the server's own host serves as the TLS name.
  std::string sni = option.SNI.empty() ? option.Server : option.SNI;
  component::tls::TLSConfig tls = option.TLSOpts.StreamConfig(sni, option.ALPN);
  tls.ClientFingerprint = option.ClientFingerprint;
  tls.ECH = *ech;
  tls.Reality = *reality;
  auto stdTLS = tls.ToStdConfig();
  if (!stdTLS) return stdTLS.error();
  // The XHTTP client judges each of its sides.
  if (option.Network == "tcp") {
    if (Error e = component::tls::SettingsError(tls)) return e;
  }

  // The adapter gets its own copy of the options, so the local one stays usable below.
  auto a = std::make_shared<AnyTLS>(s, option);
  a->tls_ = tls;

  transport::anytls::ClientConfig cfg;
  if (option.Network == "xhttp") {
    if (option.XHTTPOpts.DownloadSettings) return Error::New("anytls xhttp download-settings is not supported");
    XHTTPBuild b;
    // Points into the adapter's copy and not the local one, which ends with this function.
    b.opts = &a->option_.XHTTPOpts;
    b.main.Server = option.Server;
    b.main.Port = option.Port;
    b.main.TLS = true;
    b.main.ALPN = option.ALPN;
    b.main.TLSOpts = option.TLSOpts;
    b.main.ServerName = option.SNI;
    b.main.ClientFingerprint = option.ClientFingerprint;
    b.main.ECH = tls.ECH;
    b.main.Reality = tls.Reality;
    b.dialer = a->dialer();
    b.dialOptions = a->DialOptions();
    auto xc = NewXHTTPClient(b);
    if (!xc) return xc.error();
    a->xhttpClient_ = *xc;
    // Captures the XHTTP client and not the adapter. The adapter owns the pool client that holds
    // this function, so a shared pointer back to it would keep both alive forever.
    cfg.connectionFactory = [xc = *xc](const Context& ctx) { return DialXHTTP(*xc, ctx); };
  }
  cfg.Password = option.Password;
  cfg.IdleSessionCheckInterval = std::chrono::seconds(option.IdleSessionCheckInterval);
  cfg.IdleSessionTimeout = std::chrono::seconds(option.IdleSessionTimeout);
  cfg.MinIdleSession = option.MinIdleSession;
  cfg.Server = AnyTLSDestination(option.Server, uint16_t(option.Port));
  cfg.Dialer = [dialer = a->dialer()](const Context& ctx, std::string_view network, const Destination& d) {
    std::string host = d.IsFqdn() ? d.fqdn : d.ip.String();
    return dialer->DialContext(ctx, network, net::JoinHostPort(host, std::to_string(d.port)));
  };
  cfg.TLSConfig = tls;
  cfg.StdTLSConfig = *stdTLS;
  a->client_ = std::make_unique<transport::anytls::Client>(runtime::Background(), std::move(cfg));
  return a;
}

AnyTLS::AnyTLS(const BaseSettings& s, AnyTLSOption option) : Base(s), option_(std::move(option)) {}

Error AnyTLS::Close() {
  // Both members are checked: client_ is empty until the last step of NewAnyTLS, and xhttpClient_
  // stays empty on the tcp network.
  Error a = client_ ? client_->Close() : Error{};
  if (xhttpClient_) xhttpClient_->Close();
  return a;
}

Result<constant::ConnPtr> AnyTLS::DialContext(const Context& ctx, Metadata& m) {
  // The host name comes first, then a valid address, then the metadata's own text form.
  std::string host = !m.Host.empty() ? m.Host : m.DstIP.IsValid() ? m.DstIP.String() : m.String();
  auto s = client_->CreateProxy(ctx, AnyTLSDestination(host, m.DstPort));
  if (!s) return s.error();
  return NewConn(std::move(s).value(), *this);
}

Result<constant::PacketConnPtr> AnyTLS::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (Error e = ResolveUDP(ctx, m)) return e;
  // The magic name tells the server that this stream carries UDP over TCP; the real target goes in
  // the request below.
  auto s = client_->CreateProxy(ctx, Destination::FromFqdn(protocol::uot::kMagicAddressV2, 0));
  if (!s) return s.error();
  auto to = m.UDPAddr();
  // The stream is already open here, so it must be closed before the error is returned.
  if (!to) {
    (*s)->Close();
    return Error::New("anytls: no UDP destination");
  }
  protocol::uot::Request req{false, Destination::FromAddrPort(to->addrPort)};
  auto pc = common::net::packet::NewThreadSafePacketConn(protocol::uot::NewLazyConn(*s, req));
  // Needs the adapter to be owned by a shared pointer, as NewAnyTLS makes it.
  return NewPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<ProxyAdapterPtr> ParseAnyTLS(const platform::json::Map& mapping, const BasicOption& given) {
  AnyTLSOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewAnyTLS(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
