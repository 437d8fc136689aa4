#include "adapter/outbound/hysteria2.h"

#include <algorithm>

#include "adapter/outbound/parse.h"
#include "adapter/outbound/util.h"
#include "common/net/packet/packet.h"
#include "common/utils/bandwidth.h"
#include "common/utils/ranges.h"
#include "component/resolver/resolver.h"
#include "component/tls/tls.h"
#include "platform/http/transport.h"
#include "protocol/hysteria2/realm/rendezvous.h"
#include "runtime/errorf.h"
#include "transport/tuic/common/quic.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace hy2 = protocol::hysteria2;
using platform::socksaddr::Destination;

namespace {

// Text that parses as an IP becomes an address destination with an empty name; anything else is
// kept as a name, without a look-up here. Serves both the server and the dial targets.
Destination destinationOf(const std::string& host, uint16_t port) {
  if (auto ip = net::IP::Parse(host)) return Destination{*ip, {}, port};
  return Destination::FromFqdn(host, port);
}

// The rendezvous: control requests over HTTPS through the adapter's dialer
// with the realm's own TLS settings; each new connection meets its server
// through the control server and runs over the punched socket.
Result<hy2::PathDialFunc> newRealmPathDialer(const Hysteria2RealmOption& r, constant::DialerPtr d, bool hopping) {
  namespace realm = protocol::hysteria2::realm;
  TLSOption t{r.SkipCertVerify, r.Fingerprint, r.Certificate, r.PrivateKey};
  // SNI and ALPN are used as given: unlike the main connection, an empty SNI is not replaced by a
  // server name here.
  auto cfg = t.StreamConfig(r.SNI, r.ALPN).ToStdConfig();
  if (!cfg) return cfg.error();
  platform::http::TransportOptions to;
  // The lambda holds its own copy of the dialer pointer, so requests can still be made after this
  // function returns.
  to.dial = [d](const Context& ctx, const std::string& network, const std::string& address) {
    return d->DialContext(ctx, network, address);
  };
  to.tlsConfig = *cfg;
  to.forceAttemptHTTP2 = true;
  to.maxIdleConns = 100;
  to.maxConnsPerHost = 0;
  // Idle control connections are kept for 90 seconds, so rendezvous close together can share one.
  to.idleConnTimeout = std::chrono::seconds(90);
  to.tlsHandshakeTimeout = std::chrono::seconds(10);
  realm::Options ro;
  ro.ServerURL = r.ServerURL;
  ro.Token = r.Token;
  ro.HTTPClient = platform::http::Transport::New(std::move(to));
  ro.RealmID = r.RealmID;
  ro.STUNServers = r.StunServers;
  // STUN server names go to the resolver of proxy-server host names. The
  // engine's look-ups are IPv4 only, so an IPv6-only want asks for both
  // and keeps what comes.
  ro.Resolver = [](const Context& ctx, const std::string& host, bool v4, bool v6) {
    // The resolver is fetched at each look-up instead of being captured once, so the one in force
    // at that time is used.
    auto res = component::resolver::ProxyServerHostResolver();
    if (v4 && !v6) return component::resolver::LookupIPv4WithResolver(ctx, host, res);
    return component::resolver::LookupIPWithResolver(ctx, host, res);
  };
  // Must come before ro is moved into the returned function below.
  auto control = realm::NewClientControl(ro, hopping);
  if (!control) return control.error();
  realm::ListenPacketFunc listen = [d](const Context& ctx, std::string_view network, std::string_view address,
                                       const net::AddrPort& remote) {
    return d->ListenPacket(ctx, network, address, remote);
  };
  // Each call runs one rendezvous and yields its socket with the peer's address; the control
  // object is shared between calls.
  return hy2::PathDialFunc(
      [ro = std::move(ro), control = *control, listen](const Context& ctx) -> Result<hy2::PreparedPath> {
        auto p = realm::Rendezvous(ctx, ro, *control, listen);
        if (!p) return p.error();
        return hy2::PreparedPath{p->Conn, p->PeerAddr};
      });
}

}  // namespace

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& o) {
  std::string addr = net::JoinHostPort(o.Server, std::to_string(o.Port));
  hy2::ClientOptions co;
  if (!o.Obfs.empty()) {
    if (o.ObfsPassword.empty()) return Error::New("missing obfs password");
    if (o.Obfs == "gecko") {
      co.geckoPassword = o.ObfsPassword;
      // The packet size limits are passed on for gecko alone; salamander takes just the password.
      co.geckoMinPacketSize = o.ObfsMinPacketSize;
      co.geckoMaxPacketSize = o.ObfsMaxPacketSize;
    } else if (o.Obfs == "salamander") {
      co.salamanderPassword = o.ObfsPassword;
    } else {
      return runtime::Errorf("unknown obfs type: {}", o.Obfs);
    }
  }

  std::string serverName = o.SNI.empty() ? o.Server : o.SNI;
  TLSOption tlsOpts{o.SkipCertVerify, o.Fingerprint, o.Certificate, o.PrivateKey};
  auto stdCfg = tlsOpts.StreamConfig(serverName, o.ALPN).ToStdConfig();
  if (!stdCfg) return stdCfg.error();
  auto ech = o.ECHOpts.Parse();
  if (!ech) return ech.error();

  co.udpMTU = o.UdpMTU == 0 ? hy2::kDefaultUDPMTU : o.UdpMTU;
  auto& q = co.quicConfig;
  q.tls = *component::tls::UConfig(**stdCfg);
  // TLS 1.3, the lowest version QUIC allows, set on the client's copy and not on the configuration
  // stored in the adapter.
  q.tls.minVersion = 0x0304;
  // The transport keeps one window per stream and one per connection: it
  // takes the larger of the initial and the largest value given (0: the
  // client's defaults).
  q.streamReceiveWindow = std::max(o.InitialStreamReceiveWindow, o.MaxStreamReceiveWindow);
  // For example, an initial window of 8 MiB with a largest of 20 MiB gives 20 MiB from the start.
  q.connectionReceiveWindow = std::max(o.InitialConnectionReceiveWindow, o.MaxConnectionReceiveWindow);
  // A text that yields 0 is passed on to the client here, where Hysteria version 1 refuses it.
  co.sendBPS = common::utils::StringToBps(o.Up);
  co.receiveBPS = common::utils::StringToBps(o.Down);
  co.serverAddress = destinationOf(o.Server, uint16_t(o.Port));
  co.password = o.Password;

  // The hop interval is read whether or not `ports` asks for hops: a text
  // that is no interval is refused either way, and so is one of more
  // seconds than the clock can count.
  auto hop = common::utils::NewUnsignedRange(o.HopInterval);
  if (!hop) return hop.error();
  constexpr auto maxHopSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(runtime::Duration::max()).count();
  if (hop->end > uint64_t(maxHopSeconds)) return runtime::Errorf("invalid hop interval: {}", o.HopInterval);
  if (!o.Ports.empty()) {
    auto ranges = common::utils::NewUnsignedRanges(o.Ports);
    if (!ranges) return ranges.error();
    // Ranges are expanded into single ports, so a range of three ports adds three entries.
    // Returning true keeps the walk going.
    ranges->Range([&](uint16_t p) {
      co.serverPorts.push_back(p);
      return true;
    });
    // Port 0 is no server port: a hop to it would send the connection's
    // packets nowhere.
    if (std::find(co.serverPorts.begin(), co.serverPorts.end(), uint16_t(0)) != co.serverPorts.end()) {
      return runtime::Errorf("invalid port range: {}", o.Ports);
    }
    if (!co.serverPorts.empty()) {
      // A start of 0 means 30 seconds, and 1 to 4 are raised to 5. The end is then lifted to at
      // least the start: 0 to 0 gives 30 to 30, 3 to 4 gives 5 to 5, and 10 to 20 stays.
      uint64_t lo = hop->start == 0 ? 30 : hop->start < 5 ? 5 : hop->start;
      uint64_t hi = std::max(hop->end, lo);
      co.hopInterval = std::chrono::seconds(lo);
      co.hopIntervalMax = std::chrono::seconds(hi);
    }
  }
  // Tested after the list is expanded, since port 0 is acceptable when there are ports to hop
  // between.
  if (o.Port == 0 && co.serverPorts.empty()) return Error::New("invalid port");

  BaseSettings s = o.Basic.Settings(o.Name, addr, constant::AdapterType::Hysteria2, true);
  auto a = std::make_shared<Hysteria2>(s, o);
  a->tlsConfig_ = *stdCfg;
  a->echConfig_ = *ech;
  // The adapter owns the client, which owns the callback below; holding the adapter weakly there
  // avoids a cycle that would keep both alive.
  std::weak_ptr<Hysteria2> weak = a;
  co.packetDialer = NewAdapterPacketDialer(a->dialer());
  if (o.RealmOpts.Enable) {
    // The last argument tells the realm control whether port hopping is in use. A failure here
    // ends construction before a client exists.
    auto path = newRealmPathDialer(o.RealmOpts, a->dialer(), !co.serverPorts.empty());
    if (!path) return path.error();
    co.pathDialer = std::move(*path);
  }
  co.quicDialer = [weak](const Context& ctx, std::string_view address, std::shared_ptr<hy2::PacketDialer> pd,
                         platform::quic::Config config, bool early) -> Result<hy2::DialQuicResult> {
    auto self = weak.lock();
    if (!self) return Error::New("hysteria2: the adapter is gone");
    return self->dialQuic(ctx, address, std::move(pd), std::move(config), early);
  };
  // Copied out of o because the callback can run long after the caller's options are gone.
  int cwnd = o.CWND;
  std::string profile = o.BBRProfile;
  co.setBBRCongestion = [cwnd, profile](platform::quic::Connection& c) {
    transport::tuic::common::SetCongestionController(c, "bbr", cwnd, profile);
  };
  auto client = hy2::Client::New(std::move(co));
  if (!client) return client.error();
  // Set last: the adapter is returned only with a working client_, and each error path above drops
  // it.
  a->client_ = *client;
  return a;
}

Hysteria2::Hysteria2(const BaseSettings& s, Hysteria2Option option) : Base(s), option_(std::move(option)) {}

Result<hy2::DialQuicResult> Hysteria2::dialQuic(const Context& ctx, std::string_view address,
                                                std::shared_ptr<hy2::PacketDialer> pd, platform::quic::Config config,
                                                bool early) {
  // ECH is applied per dial, to the configuration received by value, so one dial's changes do not
  // reach the next.
  if (Error e = component::ech::ClientHandleUTLS(echConfig_, ctx, config.tls)) return e;
  return transport::tuic::common::DialQuic(ctx, address, DialOptions(), std::move(pd), std::move(config), early);
}

Result<constant::ConnPtr> Hysteria2::DialContext(const Context& ctx, Metadata& m) {
  std::string host = !m.Host.empty() ? m.Host : m.DstIP.IsValid() ? m.DstIP.String() : "<nil>";
  // An address that was turned into text above is parsed back into an IP destination, while a host
  // name travels as a name.
  auto c = client_->DialConn(ctx, destinationOf(host, m.DstPort));
  if (!c) return c.error();
  return NewConn(std::move(*c), *this);
}

Result<constant::PacketConnPtr> Hysteria2::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto pc = client_->ListenPacket(ctx);
  if (!pc) return pc.error();
  // The call can succeed and still hold a null connection, which must not reach the wrapper below.
  if (!*pc) return Error::New("packetConn is nil");
  // Needs an adapter owned by a shared pointer, as NewHysteria2 creates it.
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  return NewPacketConn(common::net::packet::NewThreadSafePacketConn(std::move(*pc)), self);
}

Error Hysteria2::Close() {
  // The error is the reason given to the client for closing. Without a client there is nothing to
  // do, and Close reports success in both cases.
  if (client_) client_->CloseWithError(Error::New("proxy removed"));
  return {};
}

constant::ProxyInfo Hysteria2::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  // Taken from the options, replacing what the base filled in.
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<ProxyAdapterPtr> ParseHysteria2(const platform::json::Map& mapping, const BasicOption& given) {
  Hysteria2Option o;
  // Decoding errors are returned before anything is built; checks across several options, such as
  // ports, are left to NewHysteria2.
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewHysteria2(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
