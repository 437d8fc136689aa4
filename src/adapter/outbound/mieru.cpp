/*
 * Adapts the Mieru client library to the engine's adapter interface. Options are validated and
 * turned into a client profile when the adapter is created, but the client starts only on the
 * first dial, after the engine's dialer and resolver have been put into its stored configuration.
 * Each later dial checks under a mutex that the client still runs and then asks it for a
 * connection to the target. Three small classes at the top translate the library's dialing and
 * lookup interfaces into the engine's own.
 */
#include "adapter/outbound/mieru.h"

#include <charconv>

#include "adapter/outbound/parse.h"
#include "component/resolver/resolver.h"
#include "protocol/mieru/trafficpattern/trafficpattern.h"
#include "runtime/errorf.h"

namespace zantor::adapter::outbound {

namespace mieru = protocol::mieru;
namespace mclient = protocol::mieru::apis::client;
namespace appctl = protocol::mieru::appctl;
namespace net = platform::net;
using runtime::Errorf;

namespace {

// Parses a signed decimal integer; a leading plus is accepted, spaces are
// not.
Result<int64_t> parseSigned(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars takes a minus sign but no plus, so one plus is removed by hand; "++5" is still
  // refused. Requiring the parse to reach the end rejects trailing text such as "80x", and a
  // number too large for 64 bits gets the same error.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || digits[0] == '+' || ec != std::errc() || p != digits.data() + digits.size())
    return Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", s);
  return v;
}

// Hands the engine's dialer to the Mieru client.
class engineDialer final : public mieru::apis::common::Dialer {
 public:
  explicit engineDialer(constant::DialerPtr d) : d_(std::move(d)) {}
  Result<net::ConnPtr> DialContext(const runtime::Context& ctx, std::string_view network,
                                   std::string_view address) override {
    return d_->DialContext(ctx, network, address);
  }

 private:
  constant::DialerPtr d_;
};

class mieruPacketDialer final : public mieru::apis::common::PacketDialer {
 public:
  explicit mieruPacketDialer(constant::DialerPtr d) : d_(std::move(d)) {}
  Result<net::PacketConnPtr> ListenPacket(const runtime::Context& ctx, std::string_view network,
                                          std::string_view laddr, std::string_view raddr) override {
    // The engine's dialer wants a parsed address, so raddr must already be an IP address with a
    // port; a host name is refused here and not looked up.
    auto ap = net::AddrPort::Parse(raddr);
    if (!ap) return Errorf("invalid address {}: {}", raddr, "not an IP address and port");
    return d_->ListenPacket(ctx, network, laddr, *ap);
  }

 private:
  constant::DialerPtr d_;
};

class mieruDNSResolver final : public mieru::apis::common::DNSResolver {
 public:
  explicit mieruDNSResolver(constant::DNSPrefer prefer) : prefer_(prefer) {}
  Result<std::vector<net::IP>> LookupIP(const runtime::Context& ctx, std::string_view, std::string_view host) override {
    // Looks the name up with the resolver meant for proxy servers and the adapter's IP preference.
    // The network argument is ignored, and the list always holds exactly one address.
    auto ip = ResolveIPWithPrefer(ctx, std::string(host), prefer_, component::resolver::ProxyServerHostResolver());
    if (!ip) return Error::Wrap(ip.error(), "can't resolve ip");
    return std::vector<net::IP>{*ip};
  }

 private:
  constant::DNSPrefer prefer_;
};

}  // namespace

// Splits at every dash and wants exactly two parts: "8000-9000" gives 8000 and 9000, while "8000"
// has one part and "-1-5" three, so both fail. "8000-" has two parts, but the empty one fails to
// parse. Limits and order of the ports are left to validateMieruOption.
Result<std::pair<int64_t, int64_t>> beginAndEndPortFromPortRange(std::string_view r) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dash = r.find('-', start);
    parts.push_back(r.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 2) return Error::New("invalid port range");
  auto b = parseSigned(parts[0]);
  if (!b) return b.error();
  auto e = parseSigned(parts[1]);
  if (!e) return e.error();
  return std::pair{*b, *e};
}

// Returns the first problem found, so the order of the checks decides which message a map with
// several mistakes gets. Later code relies on this having passed, both for the port range and for
// the enum names.
Error validateMieruOption(const MieruOption& o) {
  // Zero means not set and leaves the profile's MTU alone; otherwise both 1280 and 1500 are
  // allowed.
  if (o.MTU != 0 && (o.MTU < 1280 || o.MTU > 1500)) return Error::New("mtu must be between 1280 and 1500");
  if (o.Name.empty()) return Error::New("name is empty");
  if (o.Server.empty()) return Error::New("server is empty");
  if (o.Port == 0 && o.PortRange.empty()) return Error::New("either port or port-range must be set");
  // Exactly one of port and port-range must be given. Zero counts as no port, so a negative port
  // gets this far and is refused by the range test.
  if (o.Port != 0) {
    if (!o.PortRange.empty()) return Error::New("port and port-range cannot be set at the same time");
    if (o.Port < 1 || o.Port > 65535) return Error::New("port must be between 1 and 65535");
  }
  if (!o.PortRange.empty()) {
    auto r = beginAndEndPortFromPortRange(o.PortRange);
    if (!r) return Error::New("invalid port-range format");
    if (r->first < 1 || r->first > 65535) return Error::New("begin port must be between 1 and 65535");
    if (r->second < 1 || r->second > 65535) return Error::New("end port must be between 1 and 65535");
    // Equal ends are allowed, so "443-443" is a range of one port.
    if (r->second < r->first) return Error::New("begin port must be less than or equal to end port");
  }
  if (o.Transport != "TCP" && o.Transport != "UDP") return Error::New("transport must be TCP or UDP");
  if (o.UserName.empty()) return Error::New("username is empty");
  if (o.Password.empty()) return Error::New("password is empty");
  if (!o.Multiplexing.empty() && !appctl::EnumFromName<appctl::MultiplexingLevel>(o.Multiplexing))
    return Errorf("invalid multiplexing level: {}", o.Multiplexing);
  if (!o.HandshakeMode.empty() && !appctl::EnumFromName<appctl::HandshakeMode>(o.HandshakeMode))
    return Errorf("invalid handshake mode: {}", o.HandshakeMode);
  if (!o.TrafficPattern.empty()) {
    auto p = mieru::trafficpattern::Decode(o.TrafficPattern);
    if (!p) return Error::WithCause(fmt::format("failed to decode traffic pattern \"{}\": {}", o.TrafficPattern,
                                                p.error().Text()),
                                    p.error());
    // A pattern can decode properly and still be unacceptable, so it is validated as a second
    // step. The result is dropped here; buildMieruClientConfig decodes the text again.
    if (Error e = mieru::trafficpattern::Validate(p->get()))
      return Error::WithCause(fmt::format("invalid traffic pattern \"{}\": {}", o.TrafficPattern, e.Text()), e);
  }
  return {};
}

Result<std::shared_ptr<mclient::ClientConfig>> buildMieruClientConfig(const MieruOption& o) {
  if (Error e = validateMieruOption(o)) return Error::Wrap(e, "failed to validate mieru option");
  appctl::ClientProfile p;
  p.profileName = o.Name;
  appctl::User u;
  u.name = o.UserName;
  u.password = o.Password;
  p.user = u;
  appctl::ServerEndpoint ep;
  // The endpoint has separate fields for an address and a name, so the server text is tried as an
  // IP address first and whatever does not parse is taken as a domain name.
  if (net::IP::Parse(o.Server))
    ep.ipAddress = o.Server;
  else
    ep.domainName = o.Server;
  appctl::PortBinding b;
  b.protocol = o.Transport == "TCP" ? appctl::TransportProtocol::TCP : appctl::TransportProtocol::UDP;
  if (o.PortRange.empty())
    b.port = o.Port;
  else
    b.portRange = o.PortRange;
  ep.portBindings.push_back(b);
  p.servers.push_back(ep);
  if (o.MTU != 0) p.mtu = o.MTU;
  // Unknown names were refused by the validation, so a failed lookup here can only mean an empty
  // option, and the profile then keeps its default. The same holds for the handshake mode below.
  if (auto level = appctl::EnumFromName<appctl::MultiplexingLevel>(o.Multiplexing))
    p.multiplexing = appctl::MultiplexingConfig{*level};
  if (auto mode = appctl::EnumFromName<appctl::HandshakeMode>(o.HandshakeMode)) p.handshakeMode = *mode;
  if (!o.TrafficPattern.empty()) {
    auto tp = mieru::trafficpattern::Decode(o.TrafficPattern);
    if (tp) p.trafficPattern = **tp;
  }
  auto c = std::make_shared<mclient::ClientConfig>();
  c->Profile = std::move(p);
  c->DNSConfig = mieru::apis::common::ClientDNSConfig{true};
  return c;
}

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option) {
  auto cfg = buildMieruClientConfig(option);
  if (!cfg) return Error::Wrap(cfg.error(), "failed to build mieru client config");
  auto client = mclient::NewClient();
  // The configuration is stored without dialer and resolver; ensureClientIsRunning adds them
  // before the client starts.
  if (Error e = client->Store(*cfg)) return Error::Wrap(e, "failed to store mieru client config");
  int64_t port = option.Port;
  // The range can be read without a check because building the configuration has already validated
  // it. For "8000-9000" the adapter's displayed address uses port 8000, while the client's profile
  // keeps the full range.
  if (port == 0) port = beginAndEndPortFromPortRange(option.PortRange)->first;
  const std::string addr = net::JoinHostPort(option.Server, std::to_string(port));
  BaseSettings s = option.Basic.Settings(option.Name, addr, constant::AdapterType::Mieru, option.UDP);
  return std::make_shared<Mieru>(s, option, std::move(client));
}

Mieru::Mieru(const BaseSettings& s, MieruOption option, std::shared_ptr<mclient::Client> client)
    : Base(s), option_(std::move(option)), client_(std::move(client)) {}

Error Mieru::ensureClientIsRunning() {
  // The lock covers the check and the start together, so two first dials at the same moment cannot
  // both start the client. Close takes the same lock.
  std::lock_guard lk(mu_);
  if (client_->IsRunning()) return {};
  auto cfg = client_->Load();
  if (!cfg) return cfg.error();
  (*cfg)->Dialer = std::make_shared<engineDialer>(dialer_);
  (*cfg)->PacketDialer = std::make_shared<mieruPacketDialer>(dialer_);
  (*cfg)->Resolver = std::make_shared<mieruDNSResolver>(prefer_);
  // The changed configuration is stored before Start, so the client begins with the engine's
  // dialer and resolver in place. If any step fails, the next dial repeats the whole sequence.
  if (Error e = client_->Store(*cfg)) return e;
  if (Error e = client_->Start()) return Error::Wrap(e, "failed to start mieru client");
  return {};
}

Result<constant::ConnPtr> Mieru::DialContext(const Context& ctx, Metadata& m) {
  if (Error e = ensureClientIsRunning()) return e;
  mieru::apis::model::NetAddrSpec dst;
  switch (m.NetWork) {
    case constant::NetWork::TCP: dst.Net = "tcp"; break;
    case constant::NetWork::UDP: dst.Net = "udp"; break;
    default: dst.Net = "all"; break;
  }
  // A host name wins over an address when both are present, so the name itself is sent on. With
  // neither, only the port is filled in.
  if (!m.Host.empty())
    dst.Addr.FQDN = m.Host;
  else if (m.DstIP.IsValid())
    dst.Addr.IP = m.DstIP;
  dst.Addr.Port = m.DstPort;
  auto c = client_->DialContext(ctx, dst);
  if (!c) return Error::Wrap(c.error(), fmt::format("dial to {} failed", dst.String()));
  return NewConn(std::move(*c), *this);
}

Result<constant::PacketConnPtr> Mieru::ListenPacketContext(const Context&, Metadata&) {
  // The UDP association inside a session is not built yet.
  return ErrNoSupport;
}

constant::ProxyInfo Mieru::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  // The base class's info is extended with the name of the proxy this adapter dials through, taken
  // from its own options.
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error Mieru::Close() {
  std::lock_guard lk(mu_);
  // Stopping is skipped if the client never started or has already stopped, so closing twice
  // returns no error. No closed state is kept: a later dial goes through ensureClientIsRunning and
  // tries to start the client again.
  if (client_->IsRunning()) return client_->Stop();
  return {};
}

Result<ProxyAdapterPtr> ParseMieru(const platform::json::Map& mapping, const BasicOption& given) {
  MieruOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewMieru(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
