// The resolution front: the engine's one entry for turning a host text into
// IP addresses. Every look-up asks, in a fixed order, the static hosts
// table, then the IP literal and the resolver the caller passed (when it is
// usable), and the system resolver last. IPv6 look-ups are switched off by a
// package setting that starts on, so names resolve to IPv4 addresses only.
//
// DNS messages cross the Resolver interface in wire form
// (std::vector<uint8_t>): the front itself never needs more of a message
// than its header and question, so it stays independent of the message
// codec that the DNS client builds on.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/resolver/host.h"
#include "platform/net/addr.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::component::resolver {

using platform::net::IP;
using runtime::Context;
using runtime::Error;
using runtime::Result;

extern const Error ErrIPNotFound;    // "couldn't find ip"
extern const Error ErrIPVersion;     // "ip version error"
extern const Error ErrIPv6Disabled;  // "ipv6 disabled"

using Bytes = std::vector<uint8_t>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void ClearCache() = 0;
  // Sends a DNS query (wire form) and returns the answer (wire form).
  virtual Result<Bytes> ExchangeContext(const Context& ctx, std::span<const uint8_t> query) = 0;
  // True when the resolver is usable (it has name servers).
  virtual bool Invalid() const = 0;
  virtual Result<std::vector<IP>> LookupIP(const Context& ctx, const std::string& host) = 0;
  virtual Result<std::vector<IP>> LookupIPv4(const Context& ctx, const std::string& host) = 0;
  virtual Result<std::vector<IP>> LookupIPv6(const Context& ctx, const std::string& host) = 0;
  virtual void ResetConnection() = 0;
  // The host's ECH configuration list.
  virtual Result<Bytes> ResolveECH(const Context& ctx, const std::string& host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The engine's DNS service, which relayed queries are handed to. It answers
// the question it is asked (wire form in, wire form out).
class DnsService {
 public:
  virtual ~DnsService() = default;
  virtual Result<Bytes> ServeMsg(const Context& ctx, std::span<const uint8_t> query) = 0;
};
using DnsServicePtr = std::shared_ptr<DnsService>;

// Package-wide switches and slots. They are set at start; the setters exist
// for that start-up code (and the tests).
bool DisableIPv6();
void SetDisableIPv6(bool off);
// Tests: IPv6 on for the guard's life, off (or as it was) after it.
struct IPv6OnForTesting {
  bool was = DisableIPv6();
  IPv6OnForTesting() { SetDisableIPv6(false); }
  ~IPv6OnForTesting() { SetDisableIPv6(was); }
  IPv6OnForTesting(const IPv6OnForTesting&) = delete;
  IPv6OnForTesting& operator=(const IPv6OnForTesting&) = delete;
};
bool DisableSystemHosts();  // from DISABLE_SYSTEM_HOSTS at start
bool UseSystemHosts();
void SetUseSystemHosts(bool on);
bool EnableIP4P();
void SetEnableIP4P(bool on);

Hosts& DefaultHosts();
void SetDefaultHosts(Hosts hosts);

ResolverPtr DefaultResolver();
void SetDefaultResolver(ResolverPtr r);
ResolverPtr ProxyServerHostResolver();
void SetProxyServerHostResolver(ResolverPtr r);
ResolverPtr DirectHostResolver();
void SetDirectHostResolver(ResolverPtr r);
// The final fallback of every look-up; filled at start by the system DNS
// client. While it is empty, look-ups that reach it fail.
ResolverPtr SystemResolver();
void SetSystemResolver(ResolverPtr r);
extern const Error ErrNoSystemResolver;  // "system resolver is not set"

DnsServicePtr DefaultService();
void SetDefaultService(DnsServicePtr s);

// The time limit the DNS dialer and resolver put on a look-up.
inline constexpr runtime::Duration DefaultDNSTimeout = std::chrono::seconds(5);

// Address lists.
Result<std::vector<IP>> LookupIPv4WithResolver(const Context& ctx, const std::string& host,
                                               const ResolverPtr& r);
Result<std::vector<IP>> LookupIPv6WithResolver(const Context& ctx, const std::string& host,
                                               const ResolverPtr& r);
Result<std::vector<IP>> LookupIPWithResolver(const Context& ctx, const std::string& host,
                                             const ResolverPtr& r);

// One address, chosen at random among the look-up's answers.
Result<IP> ResolveIPv4WithResolver(const Context& ctx, const std::string& host, const ResolverPtr& r);
Result<IP> ResolveIPv6WithResolver(const Context& ctx, const std::string& host, const ResolverPtr& r);
Result<IP> ResolveIPWithResolver(const Context& ctx, const std::string& host, const ResolverPtr& r);
Result<IP> ResolveIPPrefer6WithResolver(const Context& ctx, const std::string& host, const ResolverPtr& r);
Result<IP> ResolveIP(const Context& ctx, const std::string& host);

Result<Bytes> ResolveECHWithResolver(const Context& ctx, const std::string& host, const ResolverPtr& r);

// IP4P: an address in 2001::/32 carries an IPv4 address (bytes 12 to 15)
// and a port (bytes 10 and 11). Converted only when IP4P is switched on.
std::pair<IP, std::string> LookupIP4P(const IP& ip, const std::string& port);

// The DNS service's answer; "couldn't find ip" when none is registered.
Result<Bytes> ServeMsg(const Context& ctx, std::span<const uint8_t> query);

// Whether any of the servers is on the system DNS blacklist.
bool IsSystemDnsBlacklisted(std::span<const std::string> servers);

}  // namespace zantor::component::resolver
