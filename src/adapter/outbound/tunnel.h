// What the adapters that end in a userspace IP stack device share
// (WireGuard, OpenVPN): connections dialled on the device with names
// resolved by the tunnel's resolver or the engine's, and the tunnel's own
// resolver, whose name servers are reached through the adapter itself.
#pragma once

#include <memory>
#include <vector>

#include "adapter/outbound/base.h"

namespace zantor::protocol::wireguard {
class Device;
}

namespace zantor::adapter::outbound {

// A local address of the device: an address with an optional "/bits"
// (defaultBits, such as "/32", when there is none). The address keeps its
// host bits.
Result<std::pair<platform::net::IP, int>> ParseLocalPrefix(std::string text, const char* defaultBits);

// A TCP connection to m's destination on dev. With a host name, or with a
// tunnel resolver, the name is resolved (by resolver, else the engine's
// default) and dialled through the engine dialer with the device as its net
// dialer; otherwise the IP is dialled on the device directly.
Result<platform::net::ConnPtr> dialOnDevice(const Context& ctx, const std::shared_ptr<protocol::wireguard::Device>& dev,
                                            std::vector<component::dialer::Option> opts,
                                            const component::resolver::ResolverPtr& resolver, const Metadata& m);

// Resolves m's host name into m.DstIP when there is no IP yet or a tunnel
// resolver exists.
Error resolveForDevice(const Context& ctx, Metadata& m, constant::DNSPrefer prefer,
                       const component::resolver::ResolverPtr& resolver);

// The resolver of a tunnel: the "dns" texts as its main servers, each
// reached through self (held weakly, so the adapter and its resolver do not
// keep each other alive). ipv6: whether AAAA queries are made.
Result<component::resolver::ResolverPtr> newTunnelResolver(const std::vector<std::string>& dns,
                                                           const std::weak_ptr<ProxyAdapter>& self,
                                                           constant::AdapterType type, bool ipv6);

}  // namespace zantor::adapter::outbound
