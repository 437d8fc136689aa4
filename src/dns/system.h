// The system DNS client: asks the name servers listed in the system's
// resolver configuration (re-read at most every 300 seconds while it lists a
// server), and, for the system resolver only, two built-in fallback servers
// when the file lists none. Also the registry through which a Tailscale
// adapter offers its tailnet DNS to "tailscale" name servers.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dns/client.h"
#include "dns/resolver.h"
#include "runtime/clock.h"

namespace zantor::dns {

// The resolver configuration file ("/etc/resolv.conf"); tests point it
// elsewhere before any look-up.
std::string ResolvConfPath();
void SetResolvConfPath(std::string path);

// The port of the servers the configuration file lists: 53. The file has
// no port field; tests move it to reach a server on a free port.
std::string SystemNameServerPort();
void SetSystemNameServerPort(std::string port);

// The two fallback servers of the system resolver (plain DNS over UDP).
std::vector<std::string> DefaultNSAddrs();
void SetDefaultNSAddrs(std::vector<std::string> addrs);

// The nameserver addresses of the configuration file, in their standard
// text form; "failed to read <path>: <error>" when it cannot be opened.
Result<std::vector<std::string>> dnsReadConfig();

struct systemDnsClient {
  uint32_t disableTimes = 0;  // consecutive refreshes that did not list it
  ClientPtr dnsClient;
};

class systemClient final : public dnsClient {
 public:
  using Clock = std::function<runtime::TimePoint()>;
  explicit systemClient(Clock now = {});

  std::string Address() const override;
  Result<Msg> ExchangeContext(const Context& ctx, const Msg& query) override;
  void ResetConnection() override {}

  // Used when the configuration yields no usable server.
  std::vector<ClientPtr> defaultNS;

  // The current servers (refreshing the table when due), or the read error
  // when there are none.
  std::pair<std::vector<ClientPtr>, Error> getDnsClients() const;

 private:
  Clock now_;
  mutable std::mutex mu_;
  mutable std::map<std::string, systemDnsClient> dnsClients_;
  mutable std::optional<runtime::TimePoint> lastFlush_;
};

// Forwards to whatever client is registered under name at each exchange.
class tailscaleDNSClient final : public dnsClient {
 public:
  explicit tailscaleDNSClient(std::string name) : name_(std::move(name)) {}
  std::string Address() const override { return "tailscale://" + name_; }
  Result<Msg> ExchangeContext(const Context& ctx, const Msg& query) override;
  void ResetConnection() override {}

 private:
  std::string name_;
};

// Registers client under name, replacing an earlier registration; the
// returned function removes this registration only (harmless to call twice).
std::function<void()> RegisterTailscaleDnsClient(const std::string& name, ClientPtr client);

// Builds the system resolver (an empty configuration whose only main client
// is a system client with the fallback servers) and puts it in the
// resolution front's system resolver slot. Runs once; later calls do
// nothing. The command calls it at start.
void SetupSystemResolver();

}  // namespace zantor::dns
