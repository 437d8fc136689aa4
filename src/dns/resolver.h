// The engine's own DNS client: turns host names into addresses and forwards
// whole messages to upstream name servers, with an answer cache, coalescing
// of equal questions, per-domain routing to other servers (policies) and a
// main/fallback split. It offers the resolution front's Resolver interface.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/singleflight/singleflight.h"
#include "component/resolver/resolver.h"
#include "component/trie/domain.h"
#include "constant/constant.h"
#include "dns/cache.h"
#include "dns/client.h"

namespace zantor::dns {

using platform::net::IP;
using Bytes = std::vector<uint8_t>;

// One upstream as configured.
struct NameServer {
  std::string Net;
  std::string Addr;
  constant::ProxyAdapterPtr ProxyAdapter;
  std::string ProxyName;
  dns::Params Params;
  bool PreferH3 = false;

  bool Equal(const NameServer& o) const {
    return Net == o.Net && Addr == o.Addr && ProxyName == o.ProxyName && PreferH3 == o.PreferH3 &&
           ProxyAdapter == o.ProxyAdapter && Params == o.Params;
  }
};

struct Policy {
  std::string Domain;
  std::shared_ptr<constant::DomainMatcher> Matcher;  // set: a matcher entry
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<NameServer> Main, Fallback, Default, ProxyServer, DirectServer;
  bool DirectFollowPolicy = false;
  bool IPv6 = false;
  int IPv6Timeout = 0;  // milliseconds; 0 means 100
  std::vector<std::shared_ptr<constant::IpMatcher>> FallbackIPFilter;
  std::vector<std::shared_ptr<constant::DomainMatcher>> FallbackDomainFilter;
  std::vector<dns::Policy> Policy;
  std::vector<dns::Policy> ProxyServerPolicy;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;  // 0 means 4096

  std::shared_ptr<dnsCache> newCache() const;
};

class dnsPolicy {
 public:
  virtual ~dnsPolicy() = default;
  // The clients for domain; empty when the policy does not match.
  virtual std::vector<ClientPtr> Match(const std::string& domain) const = 0;
};
using PolicyPtr = std::shared_ptr<const dnsPolicy>;

class domainTriePolicy final : public dnsPolicy {
 public:
  explicit domainTriePolicy(component::trie::DomainTrie<std::vector<ClientPtr>> t)
      : DomainTrie(std::move(t)) {}
  std::vector<ClientPtr> Match(const std::string& domain) const override;
  component::trie::DomainTrie<std::vector<ClientPtr>> DomainTrie;
};

class domainMatcherPolicy final : public dnsPolicy {
 public:
  domainMatcherPolicy(std::shared_ptr<constant::DomainMatcher> m, std::vector<ClientPtr> clients)
      : matcher(std::move(m)), dnsClients(std::move(clients)) {}
  std::vector<ClientPtr> Match(const std::string& domain) const override;
  std::shared_ptr<constant::DomainMatcher> matcher;
  std::vector<ClientPtr> dnsClients;
};

extern const Error ErrNoQuestion;  // "should have one question at least"
extern const Error ErrNoECH;       // "no ECH config found in DNS records"

class Resolver final : public component::resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  // Message form: the query is not changed; the answer is the caller's own.
  Result<Msg> ExchangeContext(const Context& ctx, const Msg& m);
  // Wire form, for the resolution front.
  Result<Bytes> ExchangeContext(const Context& ctx, std::span<const uint8_t> query) override;
  bool Invalid() const override { return !main.empty(); }
  Result<std::vector<IP>> LookupIP(const Context& ctx, const std::string& host) override;
  Result<std::vector<IP>> LookupIPv4(const Context& ctx, const std::string& host) override;
  Result<std::vector<IP>> LookupIPv6(const Context& ctx, const std::string& host) override;
  Result<Bytes> ResolveECH(const Context& ctx, const std::string& host) override;
  void ClearCache() override;
  void ResetConnection() override;

  bool ipv6 = false;
  runtime::Duration ipv6Timeout{};
  std::vector<ClientPtr> main;
  std::vector<ClientPtr> fallback;
  std::vector<std::shared_ptr<constant::DomainMatcher>> fallbackDomainFilters;
  std::vector<std::shared_ptr<constant::IpMatcher>> fallbackIPFilters;
  std::shared_ptr<dnsCache> cache;
  std::shared_ptr<const std::vector<PolicyPtr>> policy = std::make_shared<std::vector<PolicyPtr>>();
  std::shared_ptr<Resolver> defaultResolver;

  // What the group hands out: an answer, or on failure the retry count of
  // the run that failed.
  struct groupVal {
    std::shared_ptr<const Msg> msg;
    int retry = 0;
  };

 private:
  // Tests look at the group: how many askers share a running exchange.
  friend struct ResolverInternals;

  Result<Msg> exchangeWithoutCache(const Context& ctx, const Msg& m);
  std::vector<ClientPtr> matchPolicy(const Msg& m) const;
  bool shouldOnlyQueryFallback(const Msg& m) const;
  Result<Msg> ipExchange(const Context& ctx, const Msg& m);
  Result<std::vector<IP>> lookupIP(const Context& ctx, const std::string& host, uint16_t qtype);

  std::shared_ptr<common::singleflight::Group<groupVal>> group_ =
      std::make_shared<common::singleflight::Group<groupVal>>();
};
using ResolverPtr = std::shared_ptr<Resolver>;

// A resolver set; every operation forwards to the main resolver.
class Resolvers final : public component::resolver::Resolver {
 public:
  Resolvers(ResolverPtr main, ResolverPtr proxy, ResolverPtr direct)
      : MainResolver(std::move(main)), ProxyResolver(std::move(proxy)), DirectResolver(std::move(direct)) {}
  Result<Bytes> ExchangeContext(const Context& ctx, std::span<const uint8_t> q) override {
    return MainResolver->ExchangeContext(ctx, q);
  }
  bool Invalid() const override { return MainResolver && MainResolver->Invalid(); }
  Result<std::vector<IP>> LookupIP(const Context& ctx, const std::string& host) override {
    return MainResolver->LookupIP(ctx, host);
  }
  Result<std::vector<IP>> LookupIPv4(const Context& ctx, const std::string& host) override {
    return MainResolver->LookupIPv4(ctx, host);
  }
  Result<std::vector<IP>> LookupIPv6(const Context& ctx, const std::string& host) override {
    return MainResolver->LookupIPv6(ctx, host);
  }
  Result<Bytes> ResolveECH(const Context& ctx, const std::string& host) override {
    return MainResolver->ResolveECH(ctx, host);
  }
  void ClearCache() override { MainResolver->ClearCache(); }
  void ResetConnection() override { MainResolver->ResetConnection(); }

  ResolverPtr MainResolver;
  ResolverPtr ProxyResolver;
  ResolverPtr DirectResolver;
};

struct NewResolverResult {
  ResolverPtr Main;
  ResolverPtr ProxyServer;  // may be null
  ResolverPtr Direct;       // may be null
};
NewResolverResult NewResolver(const Config& config);

// Builds one client per name server (wrapped for "ecs" and the disabled
// types); r resolves the servers' own host names.
std::vector<ClientPtr> transform(const std::vector<NameServer>& servers, component::resolver::ResolverPtr r);

}  // namespace zantor::dns
