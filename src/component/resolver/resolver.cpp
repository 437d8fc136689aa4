/*
 * Holds the process-wide resolver settings and turns host names into addresses. The Lookup
 * functions return lists, drawing on the hosts table, address literals, the resolver passed in and
 * finally the system resolver; the Resolve functions pick one address from such a list at random,
 * by family. Switches and resolver slots are atomics, so look-ups read them without a lock, while
 * the hosts table is a plain shared object.
 */
#include "component/resolver/resolver.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>

#include "log/log.h"

namespace zantor::component::resolver {

const Error ErrIPNotFound = Error::New("couldn't find ip");
const Error ErrIPVersion = Error::New("ip version error");
const Error ErrIPv6Disabled = Error::New("ipv6 disabled");
const Error ErrNoSystemResolver = Error::New("system resolver is not set");

namespace {

// An unset variable and any spelling outside this list, such as "yes", count as false.
bool envBool(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::atomic<bool> disableIPv6{true};
// Read once during static initialisation; later changes to the environment have no effect.
const bool disableSystemHosts = envBool("DISABLE_SYSTEM_HOSTS");
std::atomic<bool> useSystemHosts{false};
std::atomic<bool> enableIP4P{false};

// Resolver slots: read on every look-up, written only at start.
std::atomic<std::shared_ptr<Resolver>> defaultResolver;
std::atomic<std::shared_ptr<Resolver>> proxyServerResolver;
std::atomic<std::shared_ptr<Resolver>> directResolver;
std::atomic<std::shared_ptr<Resolver>> systemResolver;
std::atomic<std::shared_ptr<DnsService>> defaultService;

Hosts& hostsSlot() {
  // Never deleted, so a look-up during exit still finds a live table.
  static Hosts* h = new Hosts();
  return *h;
}

std::mutex blacklistMu;
std::set<std::string, std::less<>>& blacklist() {
  static auto* s = new std::set<std::string, std::less<>>();
  return *s;
}

bool usable(const ResolverPtr& r) {
  return r && r->Invalid();
}

// Family 4 or 6 asks for that family alone, any other value for both. The local pointer keeps the
// resolver alive even if the slot is replaced during the call.
Result<std::vector<IP>> systemLookup(int family, const Context& ctx, const std::string& host) {
  ResolverPtr sys = SystemResolver();
  if (!sys) return ErrNoSystemResolver;
  switch (family) {
    case 4:
      return sys->LookupIPv4(ctx, host);
    case 6:
      return sys->LookupIPv6(ctx, host);
    default:
      return sys->LookupIP(ctx, host);
  }
}

// IPv4-mapped IPv6 addresses count as IPv4 here, so each address belongs to exactly one of the two
// families. Order is kept and nothing is unmapped.
std::vector<IP> filter(const std::vector<IP>& ips, bool v4) {
  std::vector<IP> out;
  for (const IP& ip : ips) {
    bool is4 = ip.Is4() || ip.Is4In6();
    if (is4 == v4) out.push_back(ip);
  }
  return out;
}

}  // namespace

// n must be above zero, since n - 1 would wrap round to the largest size_t. Each thread has its
// own generator, so no lock is needed.
size_t randomIndex(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

bool DisableIPv6() {
  // Relaxed order is enough because the flag stands alone and publishes no other data.
  return disableIPv6.load(std::memory_order_relaxed);
}
void SetDisableIPv6(bool off) {
  disableIPv6.store(off);
}
bool DisableSystemHosts() {
  return disableSystemHosts;
}
bool UseSystemHosts() {
  return useSystemHosts.load(std::memory_order_relaxed);
}
void SetUseSystemHosts(bool on) {
  useSystemHosts.store(on);
}
bool EnableIP4P() {
  return enableIP4P.load(std::memory_order_relaxed);
}
void SetEnableIP4P(bool on) {
  enableIP4P.store(on);
}

Hosts& DefaultHosts() {
  return hostsSlot();
}
void SetDefaultHosts(Hosts hosts) {
  // A plain assignment without a lock, unlike the slots below: call it only while no look-up is
  // running, as Search reads the same object.
  hostsSlot() = std::move(hosts);
}

ResolverPtr DefaultResolver() {
  return defaultResolver.load();
}
void SetDefaultResolver(ResolverPtr r) {
  defaultResolver.store(std::move(r));
}
ResolverPtr ProxyServerHostResolver() {
  return proxyServerResolver.load();
}
void SetProxyServerHostResolver(ResolverPtr r) {
  proxyServerResolver.store(std::move(r));
}
ResolverPtr DirectHostResolver() {
  return directResolver.load();
}
void SetDirectHostResolver(ResolverPtr r) {
  directResolver.store(std::move(r));
}
ResolverPtr SystemResolver() {
  return systemResolver.load();
}
void SetSystemResolver(ResolverPtr r) {
  systemResolver.store(std::move(r));
}
DnsServicePtr DefaultService() {
  return defaultService.load();
}
void SetDefaultService(DnsServicePtr s) {
  defaultService.store(std::move(s));
}

// Sources are tried in order: hosts table, literal, the given resolver, system resolver. A hosts
// entry with only IPv6 addresses does not end the search but falls through to the next source.
Result<std::vector<IP>> LookupIPv4WithResolver(const Context& ctx, const std::string& host,
                                               const ResolverPtr& r) {
  if (auto [entry, found] = DefaultHosts().Search(host, false); found) {
    auto v4 = filter(entry.IPs, true);
    if (!v4.empty()) {
      for (IP& ip : v4) ip = ip.Unmap();
      return v4;
    }
  }
  if (auto ip = IP::Parse(host)) {
    if (ip->Is4() || ip->Is4In6()) return std::vector<IP>{ip->Unmap()};
    // An IPv6 literal ends here, as no resolver could turn it into an IPv4 address.
    return ErrIPVersion;
  }
  if (usable(r)) return r->LookupIPv4(ctx, host);
  return systemLookup(4, ctx, host);
}

Result<std::vector<IP>> LookupIPv6WithResolver(const Context& ctx, const std::string& host,
                                               const ResolverPtr& r) {
  // Checked before everything else, so with IPv6 off even a hosts entry or a literal gives this
  // error.
  if (DisableIPv6()) return ErrIPv6Disabled;
  if (auto [entry, found] = DefaultHosts().Search(host, false); found) {
    auto v6 = filter(entry.IPs, false);
    if (!v6.empty()) return v6;
  }
  if (auto ip = IP::Parse(host)) {
    // A mapped literal is IPv4 by the same rule as in filter, so it is refused here and accepted
    // by the IPv4 look-up.
    if (ip->Is6() && !ip->Is4In6()) return std::vector<IP>{*ip};
    return ErrIPVersion;
  }
  if (usable(r)) return r->LookupIPv6(ctx, host);
  return systemLookup(6, ctx, host);
}

// Unlike the single-family look-ups, this one returns a hosts match whole and asks a usable
// resolver before trying the host as a literal, so that resolver is handed literals too.
Result<std::vector<IP>> LookupIPWithResolver(const Context& ctx, const std::string& host,
                                             const ResolverPtr& r) {
  if (auto [entry, found] = DefaultHosts().Search(host, false); found) return entry.IPs;
  if (usable(r)) {
    if (DisableIPv6()) return r->LookupIPv4(ctx, host);
    return r->LookupIP(ctx, host);
  }
  // With IPv6 off the IPv4 path does the rest: it accepts IPv4 literals, refuses IPv6 ones with
  // ErrIPVersion and ends at the system resolver.
  if (DisableIPv6()) return LookupIPv4WithResolver(ctx, host, r);
  if (auto ip = IP::Parse(host)) return std::vector<IP>{ip->Unmap()};
  return systemLookup(0, ctx, host);
}

namespace {

// Picks at random within the preferred family and turns to the other only when the first is empty.
// With two IPv4 and one IPv6 address and prefer6 set, the IPv6 one is always chosen.
Result<IP> pickOne(const Result<std::vector<IP>>& ips, const std::string& host, bool prefer6) {
  if (!ips) return ips.error();
  // The host goes into the text while ErrIPNotFound stays attached as the cause. This check also
  // ensures that one of the two families below has an address, as randomIndex requires.
  if (ips->empty()) return Error::WithCause(ErrIPNotFound.Text() + ": " + host, ErrIPNotFound);
  auto v4 = filter(*ips, true);
  auto v6 = filter(*ips, false);
  const auto& first = prefer6 ? v6 : v4;
  const auto& second = prefer6 ? v4 : v6;
  const auto& from = first.empty() ? second : first;
  return from[randomIndex(from.size())];
}

}  // namespace

Result<IP> ResolveIPv4WithResolver(const Context& ctx, const std::string& host, const ResolverPtr& r) {
  return pickOne(LookupIPv4WithResolver(ctx, host, r), host, false);
}
Result<IP> ResolveIPv6WithResolver(const Context& ctx, const std::string& host, const ResolverPtr& r) {
  return pickOne(LookupIPv6WithResolver(ctx, host, r), host, true);
}
Result<IP> ResolveIPWithResolver(const Context& ctx, const std::string& host, const ResolverPtr& r) {
  // IPv4 is preferred here; an IPv6 address is returned only when the list has no IPv4 one.
  return pickOne(LookupIPWithResolver(ctx, host, r), host, false);
}
Result<IP> ResolveIPPrefer6WithResolver(const Context& ctx, const std::string& host, const ResolverPtr& r) {
  return pickOne(LookupIPWithResolver(ctx, host, r), host, true);
}
Result<IP> ResolveIP(const Context& ctx, const std::string& host) {
  return ResolveIPWithResolver(ctx, host, DefaultResolver());
}

Result<Bytes> ResolveECHWithResolver(const Context& ctx, const std::string& host, const ResolverPtr& r) {
  // Neither the hosts table nor literals are consulted, since they hold addresses and no ECH data.
  if (usable(r)) return r->ResolveECH(ctx, host);
  ResolverPtr sys = SystemResolver();
  if (!sys) return ErrNoSystemResolver;
  return sys->ResolveECH(ctx, host);
}

// Unpacks an IPv4 address and port carried inside an IPv6 address. Anything that does not qualify
// comes back unchanged, so callers can pass every address through.
std::pair<IP, std::string> LookupIP4P(const IP& ip, const std::string& port) {
  if (!EnableIP4P() || !ip.Is6()) return {ip, port};
  auto b = ip.Bytes();
  // The first four bytes must be 20 01 00 00 in hex.
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0 || b[3] != 0) return {ip, port};
  IP v4 = IP::V4(b[12], b[13], b[14], b[15]);
  // The port is big-endian in bytes 10 and 11: 0x1F and 0x90 give 0x1F90, which is 8080. It
  // replaces the port passed in.
  std::string p = std::to_string((unsigned(b[10]) << 8) | b[11]);
  log::Debugln("Convert IP4P address {} to {}", ip.String(), platform::net::JoinHostPort(v4.String(), p));
  return {v4, p};
}

Result<Bytes> ServeMsg(const Context& ctx, std::span<const uint8_t> query) {
  if (DnsServicePtr s = DefaultService()) return s->ServeMsg(ctx, query);
  // With no service set, relayDnsPacket turns this error into a server-failure reply.
  return ErrIPNotFound;
}

// One listed server is enough for true, and an empty list gives false. Entries are compared as
// exact text, so another spelling of the same server does not match.
bool IsSystemDnsBlacklisted(std::span<const std::string> servers) {
  std::lock_guard lk(blacklistMu);
  for (const std::string& s : servers) {
    if (blacklist().count(s)) return true;
  }
  return false;
}

}  // namespace zantor::component::resolver
