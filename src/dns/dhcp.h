// Name servers handed out by the DHCP server of a network interface: the
// discovery (one DHCPDISCOVER broadcast on the interface, the name-server
// option of the first matching offer) and the upstream client built on it,
// which discovers on first use, looks at the interface at most every 20
// seconds, discovers again every hour or when the interface's IPv4 address
// changes, and asks all discovered servers at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/iface/iface.h"
#include "dns/client.h"
#include "platform/net/conn.h"
#include "runtime/clock.h"
#include "runtime/signal.h"
#include "runtime/sync.h"

namespace zantor::dns {

// "DHCP not responding": no matching offer before the context ended.
extern const Error ErrDHCPNotResponding;
// "DNS option not found": the offer named no name server, or the receiver
// stopped before an offer came.
extern const Error ErrDNSOptionNotFound;

// The receive buffer of the offer receiver: the smallest datagram every
// DHCP client must take (RFC 2131); longer ones are cut to it.
inline constexpr size_t kDHCPReceiveSize = 576;
// How often the interface is looked at, how long discovered servers stay
// current, and how long one discovery may take.
inline constexpr runtime::Duration kDHCPIfaceRecheck = std::chrono::seconds(20);
inline constexpr runtime::Duration kDHCPValidity = std::chrono::hours(1);
inline constexpr runtime::Duration kDHCPDiscoveryTimeout = std::chrono::seconds(60);

// A UDP socket on 0.0.0.0:68 bound to the interface, with address reuse and
// broadcasting allowed, for talking to the interface's DHCP server.
Result<platform::net::PacketConnPtr> ListenDHCPClient(const Context& ctx, const std::string& ifaceName);

// The name servers that the interface's DHCP server offers. Errors:
// ErrDHCPNotResponding when ctx ends first, ErrDNSOptionNotFound for an
// offer without them; socket, interface and sending failures unchanged.
Result<std::vector<platform::net::IP>> ResolveDNSFromDHCP(const Context& ctx, const std::string& ifaceName);

// Reads datagrams from conn until an offer for xid arrives, puts its name
// servers (if any) into results, and closes results whatever way it ends.
// Other transactions and datagrams that are not DHCP are passed over; a
// read failure (conn closed) ends it.
void receiveOffer(const platform::net::PacketConnPtr& conn, uint32_t xid,
                  const std::shared_ptr<runtime::Chan<std::vector<platform::net::IP>>>& results);

// The upstream client over the servers that DHCP discovers on one interface.
class dhcpClient final : public dnsClient, public std::enable_shared_from_this<dhcpClient> {
 public:
  // What the client reaches outside itself; tests replace them. Empty ones
  // take the steady clock, the package-wide interface table and
  // ResolveDNSFromDHCP.
  struct Hooks {
    std::function<runtime::TimePoint()> now;
    std::function<Result<component::iface::InterfacePtr>(std::string_view)> resolveInterface;
    std::function<Result<std::vector<platform::net::IP>>(const Context&, const std::string&)> discover;
  };

  explicit dhcpClient(std::string ifaceName, Hooks hooks = {});

  // The addresses of the current clients joined with ","; empty while
  // there are none.
  std::string Address() const override;
  // Sends the query to every discovered server at once.
  Result<Msg> ExchangeContext(const Context& ctx, const Msg& query) override;
  // The discovered servers are plain clients that keep no connections.
  void ResetConnection() override {}

  // The current client list, discovering first when due (waiting for a
  // discovery in progress, or for the end of ctx).
  Result<std::vector<ClientPtr>> resolve(const Context& ctx);

  const std::string& IfaceName() const { return ifaceName_; }

 private:
  struct recheck {
    bool due = false;     // start a discovery
    bool looked = false;  // the interface was looked at and found usable
    Error err;            // the interface lookup failed
  };
  // Under lock_: looks at the interface when the re-check interval has
  // passed.
  recheck invalidate(runtime::TimePoint now);
  void startDiscovery();
  void runDiscovery();

  const std::string ifaceName_;
  Hooks hooks_;

  mutable std::mutex lock_;
  runtime::TimePoint ifaceInvalidate_{};
  runtime::TimePoint dnsInvalidate_{};
  std::optional<component::iface::Prefix> ifaceAddr_;
  runtime::SignalPtr done_;
  std::optional<std::vector<ClientPtr>> clients_;
  // The error of the last completed discovery, and that of a failed re-check
  // since; either fails every exchange, the re-check's first.
  Error err_;
  Error recheckErr_;
};

}  // namespace zantor::dns
