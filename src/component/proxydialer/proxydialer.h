// Proxy dialers: the Dialer interface on top of a proxy adapter.
#pragma once

#include <string>

#include "constant/constant.h"

namespace zantor::component::proxydialer {

// Dials through the adapter: a stream for tcp networks, a packet connection
// bound to the resolved destination for udp ones.
constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic);

// Finds the proxy by name in the routing core first. No routing core exists
// in this tool, so every dial fails with "tunnel is invalid, ...".
constant::DialerPtr NewByName(std::string proxyName, constant::TunnelPtr tunnel);

// The routing core's view the by-name dialer needs.
class Tunnel : public constant::Tunnel {
 public:
  virtual std::map<std::string, constant::ProxyPtr> Proxies() const = 0;
};

}  // namespace zantor::component::proxydialer
