// The interfaces through which a caller hands the Mieru client its dialers
// and resolver, and the two address resolutions the underlays use to turn a
// server's "host:port" text into an address through that resolver.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/addr.h"
#include "platform/net/conn.h"
#include "platform/net/tcp.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::protocol::mieru::apis::common {

namespace net = platform::net;
using runtime::Context;
using runtime::Error;
using runtime::Result;

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<net::ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                           std::string_view address) = 0;
};

class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  virtual Result<net::PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network,
                                                  std::string_view laddr, std::string_view raddr) = 0;
};

class DNSResolver {
 public:
  virtual ~DNSResolver() = default;
  virtual Result<std::vector<net::IP>> LookupIP(const Context& ctx, std::string_view network,
                                                std::string_view host) = 0;
};

// Only the multiplexer's server-side defaults use the two listener
// factories.
class StreamListenerFactory {
 public:
  virtual ~StreamListenerFactory() = default;
  virtual Result<std::shared_ptr<net::TcpListener>> Listen(const Context& ctx, std::string_view network,
                                                           std::string_view address) = 0;
};

class PacketListenerFactory {
 public:
  virtual ~PacketListenerFactory() = default;
  virtual Result<net::PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network,
                                                  std::string_view address) = 0;
};

struct ClientDNSConfig {
  // Stream underlays hand the server's host name to the Dialer unresolved.
  bool BypassDialerDNS = false;
};

// Resolves nothing: "look up IP address of <host> is not supported".
class NilDNSResolver final : public DNSResolver {
 public:
  Result<std::vector<net::IP>> LookupIP(const Context& ctx, std::string_view network,
                                        std::string_view host) override;
};

// A resolved TCP or UDP address. The port's range is not checked, as the
// text gave it; an empty host leaves ip invalid.
struct ResolvedAddr {
  net::IP ip;
  int64_t port = 0;
  std::string zone;  // IPv6 zone of a literal such as "fe80::1%eth0"

  // "ip:port" ("[ip%zone]:port" for IPv6), ":port" without an IP.
  std::string String() const;
};

// "tcp", "tcp4", "tcp6" or empty; a host name goes to resolver's LookupIP
// with "ip", "ip4" or "ip6" and its first answer is used.
Result<ResolvedAddr> ResolveTCPAddr(const Context& ctx, DNSResolver& resolver, std::string_view network,
                                    std::string_view address);
// The same for "udp", "udp4", "udp6" or empty.
Result<ResolvedAddr> ResolveUDPAddr(const Context& ctx, DNSResolver& resolver, std::string_view network,
                                    std::string_view address);

}  // namespace zantor::protocol::mieru::apis::common
