// The dialer of every connection a DNS upstream client opens. Per
// connection it decides how the name server is reached: through the proxy
// adapter given with the name server, through a proxy named in the entry
// (looked up in the dispatcher's registry), along the routing rules
// ("RULES"), bound to the interface the entry names when that is not a
// registered proxy, or directly. The server's host name is resolved with the
// dialer's own resolver.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "component/resolver/resolver.h"
#include "constant/constant.h"
#include "platform/net/conn.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::tunnel {

using runtime::Context;

class DNSDialer {
 public:
  DNSDialer(component::resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName)
      : r_(std::move(r)), proxyAdapter_(std::move(proxyAdapter)), proxyName_(std::move(proxyName)) {}

  // network: "udp", "tcp" or a variant; address: host and port. A UDP
  // connection is returned as a stream whose every write is one datagram
  // to the server and whose every read is one datagram from it.
  runtime::Result<platform::net::ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                                      std::string_view address) const;
  // A packet connection for talking to the server at address.
  runtime::Result<platform::net::PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network,
                                                             std::string_view address) const;

 private:
  component::resolver::ResolverPtr r_;
  constant::ProxyAdapterPtr proxyAdapter_;
  std::string proxyName_;
};
using DNSDialerPtr = std::shared_ptr<DNSDialer>;

std::shared_ptr<DNSDialer> NewDNSDialer(component::resolver::ResolverPtr r,
                                        constant::ProxyAdapterPtr proxyAdapter, std::string proxyName);

}  // namespace zantor::tunnel
