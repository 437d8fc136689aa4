/*
 * Opens stream and packet connections to a name server, either through a proxy adapter or with the
 * engine's own dialer. Each call fills a fresh Metadata from the address, resolves the host when
 * the path ahead needs an IP, lets chooseCarrier pick the adapter, rule or interface, and then
 * dials. An adapter in the chosen Carrier takes precedence; without one the connection is direct,
 * bound to an interface if one was named. The dialer's own fields are only read, so per-call state
 * lives in the Metadata and the Carrier.
 */
#include "tunnel/dns_dialer.h"

#include <fmt/format.h>

#include "common/net/bind.h"
#include "component/dialer/dialer.h"
#include "log/log.h"
#include "platform/net/addr.h"
#include "tunnel/tunnel.h"

namespace zantor::tunnel {

namespace net = platform::net;
namespace res = component::resolver;
namespace dialer = component::dialer;
using constant::Metadata;
using runtime::Error;
using runtime::Result;

namespace {

// Everything that does not contain "tcp" counts as UDP: "tcp4" gives false, while "udp6" and even
// an empty network give true.
bool isUDP(std::string_view network) {
  return network.find("tcp") == std::string_view::npos;
}

Result<net::AddrPort> addrPortOf(const Metadata& m) {
  if (!m.DstIP.IsValid()) return Error::New("no ip address");
  return net::AddrPort{m.DstIP.Unmap(), m.DstPort};
}

Error resolveDst(const Context& ctx, Metadata& m, const res::ResolverPtr& r) {
  // An address already present is kept, so repeated calls during one dial cost at most one
  // successful lookup. On failure m is left unchanged.
  if (m.DstIP.IsValid()) return {};
  auto ip = res::ResolveIPWithResolver(ctx, m.Host, r);
  if (!ip.ok()) return ip.error();
  m.DstIP = *ip;
  return {};
}

// The direct connection, through the engine dialer: UDP to the resolved
// address (IPv4-mapped unmapped), TCP to the address text as given, with the
// server's name resolved by the DNS dialer's resolver.
Result<net::ConnPtr> dialDirect(const Context& ctx, std::string_view network, std::string_view address,
                                const Metadata& m, const std::string& iface, const res::ResolverPtr& r) {
  std::vector<dialer::Option> opts;
  if (!iface.empty()) opts.push_back(dialer::WithInterface(iface));
  if (isUDP(network)) {
    auto ap = addrPortOf(m);
    if (!ap.ok()) return ap.error();
    // UDP dials the address resolved earlier rather than the text, so m must have been through
    // resolveDst, or addrPortOf fails here.
    return dialer::DialContext(ctx, network, ap->String(), opts);
  }
  opts.push_back(dialer::WithResolver(r));
  return dialer::DialContext(ctx, network, address, opts);
}

struct Carrier {
  constant::ProxyAdapterPtr proxy;
  RulePtr rule;
  std::string iface;
};

// Step 3 of a dial: who carries the connection.
Result<Carrier> chooseCarrier(const Context& ctx, Metadata& m, const constant::ProxyAdapterPtr& given,
                              const std::string& proxyName, const res::ResolverPtr& r, bool emptyIsIface) {
  Carrier c;
  c.proxy = given;
  // A given adapter wins over any name, including "RULES". With no adapter and an empty name,
  // DialContext (emptyIsIface false) stops here and goes direct, while ListenPacket (true)
  // continues to the registry lookup and, if that finds nothing, ends with an empty iface, which
  // adds no interface option.
  if (given || (proxyName.empty() && !emptyIsIface)) return c;
  if (proxyName == "RULES") {
    // The destination is resolved before routing, so a failed lookup ends the dial without
    // consulting the rules.
    if (Error e = resolveDst(ctx, m, r)) return e;
    auto route = resolveMetadata(m);
    if (route.err) return route.err;
    c.proxy = route.proxy;
    c.rule = route.rule;
    return c;
  }
  if (auto p = LookupProxy(proxyName)) {
    c.proxy = p;
    m.SpecialProxy = proxyName;
    return c;
  }
  // A name the registry does not know is taken as an interface name without checking it here; a
  // wrong one shows up only when the dial fails.
  c.iface = proxyName;
  return c;
}

}  // namespace

std::shared_ptr<DNSDialer> NewDNSDialer(res::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter,
                                        std::string proxyName) {
  return std::make_shared<DNSDialer>(std::move(r), std::move(proxyAdapter), std::move(proxyName));
}

Result<net::ConnPtr> DNSDialer::DialContext(const Context& ctx, std::string_view network,
                                            std::string_view address) const {
  Metadata m;
  m.Type = constant::Type::Inner;
  if (Error e = m.SetRemoteAddress(address)) return e;
  bool udp = isUDP(network);
  if (udp) {
    m.NetWork = constant::NetWork::UDP;
    // Only UDP is resolved up front. A TCP destination keeps its host name, so an adapter can
    // receive the name itself unless routing or the L3 branch below needs an IP.
    if (Error e = resolveDst(ctx, m, r_)) return e;
  }
  auto carrier = chooseCarrier(ctx, m, proxyAdapter_, proxyName_, r_, false);
  if (!carrier.ok()) return carrier.error();
  const auto& proxy = carrier->proxy;

  if (udp) {
    if (!proxy) return dialDirect(ctx, network, address, m, carrier->iface, r_);
    // Checked before the adapter is asked to listen, so the caller gets an error naming the
    // adapter.
    if (!proxy->SupportUDP()) {
      return Error::New(fmt::format("proxy adapter [{}] UDP is not supported", proxy->Name()));
    }
    auto pc = proxy->ListenPacketContext(ctx, m);
    if (!pc.ok()) {
      logMetadataErr(m, carrier->rule, *proxy, pc.error());
      return pc.error();
    }
    logMetadata(m, carrier->rule, (*pc)->Chains().String());
    // Read after ListenPacketContext, which receives m by mutable reference. Without an address
    // there is nothing to bind writes to, so the new packet connection is closed before returning.
    auto rAddr = m.UDPAddr();
    if (!rAddr) {
      (*pc)->Close();
      return Error::New("no ip address");
    }
    // Each write one datagram to the remote, each read one datagram.
    return net::ConnPtr(common::net::NewBindPacketConn(*pc, *rAddr));
  }

  if (proxy) {
    // For an L3 adapter the host is cleared once the IP is known, leaving the address as the only
    // destination in m.
    if (proxy->IsL3Protocol(m)) {
      if (Error e = resolveDst(ctx, m, r_)) return e;
      m.Host.clear();
    }
    auto c = proxy->DialContext(ctx, m);
    if (!c.ok()) {
      logMetadataErr(m, carrier->rule, *proxy, c.error());
      return c.error();
    }
    logMetadata(m, carrier->rule, (*c)->Chains().String());
    return net::ConnPtr(*c);
  }
  return dialDirect(ctx, network, address, m, carrier->iface, r_);
}

Result<net::PacketConnPtr> DNSDialer::ListenPacket(const Context& ctx, std::string_view network,
                                                   std::string_view address) const {
  Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.Type = constant::Type::Inner;
  if (Error e = m.SetRemoteAddress(address)) return e;
  // Resolved whatever the carrier turns out to be, because the direct path below needs an IP and
  // port for addrPortOf.
  if (Error e = resolveDst(ctx, m, r_)) return e;
  auto carrier = chooseCarrier(ctx, m, proxyAdapter_, proxyName_, r_, true);
  if (!carrier.ok()) return carrier.error();
  if (const auto& proxy = carrier->proxy) {
    if (!proxy->SupportUDP()) {
      return Error::New(fmt::format("proxy adapter [{}] UDP is not supported", proxy->Name()));
    }
    auto pc = proxy->ListenPacketContext(ctx, m);
    if (!pc.ok()) {
      logMetadataErr(m, carrier->rule, *proxy, pc.error());
      return pc.error();
    }
    logMetadata(m, carrier->rule, (*pc)->Chains().String());
    return net::PacketConnPtr(*pc);
  }
  auto ap = addrPortOf(m);
  if (!ap.ok()) return ap.error();
  std::vector<dialer::Option> opts;
  if (!carrier->iface.empty()) opts.push_back(dialer::WithInterface(carrier->iface));
  auto pc = dialer::NewDialer(opts).ListenPacket(ctx, network, "", *ap);
  if (!pc.ok()) return pc.error();
  return net::PacketConnPtr(*pc);
}

}  // namespace zantor::tunnel
