/*
 * Answers DNS questions from a cache or from lists of clients, and builds the resolvers that do
 * so. The look-ups and ResolveECH make a question for ExchangeContext, which serves a cache hit at
 * once and otherwise calls exchangeWithoutCache. There, equal questions share one singleflight run
 * that picks the clients by policy, fallback rules or the main list, and stores the answer. A run
 * has a timeout of its own, so it goes on when an asker gives up. NewResolver gives each resolver
 * its own cache.
 */
#include "dns/resolver.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "dns/log.h"
#include "dns/util.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace zantor::dns {

namespace dm = platform::dnsmsg;
namespace res = component::resolver;
using runtime::Background;
using runtime::Go;

const Error ErrNoQuestion = Error::New("should have one question at least");
const Error ErrNoECH = Error::New("no ECH config found in DNS records");

namespace {

std::string trimDots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The name without trailing dots, the form that policies and filters are matched against:
// "example.com." gives "example.com". The root name "." becomes empty, and callers then treat it
// as matching nothing.
std::string domainOf(const Msg& m) {
  return m.question.empty() ? std::string() : trimDots(m.question[0].name);
}

Result<Msg> toResult(BatchResult br) {
  if (br.err) return br.err;
  return std::move(br.msg);
}

bool isContextEnd(const Error& e) {
  return runtime::Is(e, runtime::ErrContextDeadlineExceeded) || runtime::Is(e, runtime::ErrCanceled);
}

}  // namespace

// A size of 0 means 4096 entries. The arc cache is given at least 1.
std::shared_ptr<dnsCache> Config::newCache() const {
  int size = CacheMaxSize == 0 ? 4096 : CacheMaxSize;
  if (CacheAlgorithm == "arc") return std::make_shared<arcCache>(size < 1 ? 1 : size);
  return std::make_shared<lruCache>(size);
}

// An empty list means no match, and matchPolicy then goes on to the next policy.
std::vector<ClientPtr> domainTriePolicy::Match(const std::string& domain) const {
  if (const auto* n = DomainTrie.Search(domain)) return n->Data();
  return {};
}

std::vector<ClientPtr> domainMatcherPolicy::Match(const std::string& domain) const {
  if (matcher && matcher->MatchDomain(domain)) return dnsClients;
  return {};
}

// ---- exchange ----

Result<Bytes> Resolver::ExchangeContext(const Context& ctx, std::span<const uint8_t> query) {
  auto m = Msg::Unpack(query);
  if (!m.ok()) return m.error();
  auto r = ExchangeContext(ctx, *m);
  if (!r.ok()) return r.error();
  return r->Pack();
}

Result<Msg> Resolver::ExchangeContext(const Context& ctx, const Msg& m) {
  if (m.question.empty()) return ErrNoQuestion;
  const auto& q = m.question[0];
  bool stale = false;
  Result<Msg> out{Msg{}};
  if (auto hit = getMsgFromCache(*cache, q.name, q.qtype, q.qclass)) {
    auto now = std::chrono::system_clock::now();
    logDebug("[DNS] cache hit {} --> {}, expire at {}", trimDots(q.name), msgToLogString(hit->msg),
             fmt::format("{:%Y-%m-%d %H:%M:%S}",
                         fmt::localtime(std::chrono::system_clock::to_time_t(hit->expires))));
    // An expired entry is still served, with its TTL set to 1, and a refresh follows below. A live
    // one gets the whole seconds it has left: 12.7 seconds become 12.
    if (hit->expires < now) {
      setMsgTTL(hit->msg, 1);
      stale = true;
    } else {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(hit->expires - now).count();
      updateMsgTTL(hit->msg, static_cast<uint32_t>(left));
    }
    out = std::move(hit->msg);
  } else {
    out = exchangeWithoutCache(ctx, m);
  }
  // Two cases go on in the background: a stale hit, and a question whose context ended before the
  // answer came. The task has its own context and copy of the message, as it can outlive this
  // call.
  if (stale || (!out.ok() && isContextEnd(out.error()))) {
    // Refresh behind the caller's back; the answer reaches the cache.
    auto mc = std::make_shared<const Msg>(m.Copy());
    if (Error e = Go([self = shared_from_this(), mc] {
          auto [c, cancel] = runtime::WithTimeout(Background(), DefaultDNSTimeout);
          (void)self->exchangeWithoutCache(c, *mc);
          cancel();
        })) {
      // The caller still has its answer; the entry stays stale, so the next
      // question for it tries the refresh again.
      logDebug("[DNS] no refresh of {}: {}", m.question[0].String(), e);
    }
  }
  return out;
}

Result<Msg> Resolver::exchangeWithoutCache(const Context& ctx, const Msg& m) {
  dm::Question q = m.question[0];
  // Questions with the same text share one run in the group.
  std::string key = q.String();
  // Touched only by the runs of this call's function, which never overlap.
  auto retry = std::make_shared<int>(0);
  auto mc = std::make_shared<const Msg>(m.Copy());
  using GroupPtr = std::shared_ptr<common::singleflight::Group<groupVal>>;
  std::function<std::pair<groupVal, Error>()> fn = [self = shared_from_this(), retry, q,
                                                    mc]() -> std::pair<groupVal, Error> {
    // The run uses a background context, not the caller's, because other askers may be waiting for
    // the same answer.
    auto [ctx, cancel] = runtime::WithTimeout(Background(), DefaultDNSTimeout);
    Result<Msg> r{Msg{}};
    bool cacheable = true;
    if (q.qclass == dm::ClassINET &&
        (q.qtype == dm::TypeA || q.qtype == dm::TypeCNAME || q.qtype == dm::TypeAAAA)) {
      r = self->ipExchange(ctx, *mc);
    } else {
      auto clients = self->matchPolicy(*mc);
      auto br = batchExchange(ctx, clients.empty() ? self->main : clients, *mc);
      // Read before br is moved from on the next line.
      cacheable = br.cacheable;
      r = toResult(std::move(br));
    }
    cancel();
    if (!r.ok()) {
      // The value carries the number of failures before this one, so the first failure reports 0
      // and the second 1. retryIfNeeded starts no run from 3 on.
      groupVal v{nullptr, *retry};
      ++*retry;
      return {v, r.error()};
    }
    if (cacheable) putMsgToCache(*self->cache, q.name, q.qtype, q.qclass, *r);
    return {groupVal{std::make_shared<const Msg>(std::move(*r)), 0}, {}};
  };
  auto retryIfNeeded = [](const GroupPtr& g, const std::string& key, const auto& fn,
                          const common::singleflight::Result<groupVal>& r) {
    // Only a failure that no other asker shared is tried again. The returned channel is dropped,
    // so nobody waits for this run; a good answer is found in the cache by the next question.
    if (r.Err && !r.Shared && r.Val.retry < 3) (void)g->DoChan(key, fn);
  };

  auto ch = group_->DoChan(key, fn);
  common::singleflight::Result<groupVal> r;
  // The second look takes a result that arrived just as the context ended, instead of throwing it
  // away.
  if (ch->Recv(r, ctx) != runtime::ChanStatus::Ok && ch->TryRecv(r) != runtime::ChanStatus::Ok) {
    // The caller leaves now, but a task waits for the late result so that a failure can still be
    // retried. It holds copies of all it needs.
    if (Error e = Go([g = group_, key, fn, ch, retryIfNeeded] {
          common::singleflight::Result<groupVal> late;
          if (ch->Recv(late) == runtime::ChanStatus::Ok) retryIfNeeded(g, key, fn, late);
        })) {
      // The late answer still reaches the cache; a failed one goes without
      // its retry in the background, and the next question asks again.
      logDebug("[DNS] late answer of {} not followed: {}", key, e);
    }
    Error e = ctx.Err();
    return e ? e : runtime::ErrCanceled;
  }
  retryIfNeeded(group_, key, fn, r);
  if (r.Err) return r.Err;
  if (!r.Val.msg) return Error::New("dns: empty answer");
  // The group's message is shared with the cache writer and other askers;
  // every caller gets a copy of its own.
  return r.Val.msg->Copy();
}

// The first policy that yields clients wins, so the order of the list matters. An empty result
// sends the question to the ordinary lists.
std::vector<ClientPtr> Resolver::matchPolicy(const Msg& m) const {
  if (!policy || policy->empty()) return {};
  std::string domain = domainOf(m);
  if (domain.empty()) return {};
  for (const auto& p : *policy) {
    auto c = p->Match(domain);
    if (!c.empty()) return c;
  }
  return {};
}

bool Resolver::shouldOnlyQueryFallback(const Msg& m) const {
  if (fallback.empty() || fallbackDomainFilters.empty()) return false;
  std::string domain = domainOf(m);
  if (domain.empty()) return false;
  for (const auto& f : fallbackDomainFilters) {
    if (f && f->MatchDomain(domain)) return true;
  }
  return false;
}

// Tries the policy's clients first, then the fallback alone if a domain filter matches, then main.
// With a fallback configured, main's answer is kept only if it holds an IP and no IP filter
// matches one of them. A single match among several addresses is enough to ask the fallback.
Result<Msg> Resolver::ipExchange(const Context& ctx, const Msg& m) {
  // The main and fallback exchanges run one after the other, never at once,
  // so each is run in this task.
  if (auto c = matchPolicy(m); !c.empty()) return toResult(batchExchange(ctx, c, m));
  if (shouldOnlyQueryFallback(m)) return toResult(batchExchange(ctx, fallback, m));
  auto r = toResult(batchExchange(ctx, main, m));
  if (fallback.empty()) return r;
  if (r.ok()) {
    auto ips = msgToIP(*r);
    bool filtered = false;
    for (const auto& ip : ips) {
      for (const auto& f : fallbackIPFilters) {
        if (f && f->MatchIp(ip)) filtered = true;
      }
    }
    if (!ips.empty() && !filtered) return r;
  }
  return toResult(batchExchange(ctx, fallback, m));
}

// ---- look-ups ----

Result<std::vector<IP>> Resolver::lookupIP(const Context& ctx, const std::string& host, uint16_t qtype) {
  if (auto ip = IP::Parse(host)) {
    IP u = ip->Unmap();
    if ((qtype == dm::TypeAAAA && !u.Is4()) || (qtype == dm::TypeA && u.Is4())) return std::vector<IP>{u};
    return res::ErrIPVersion;
  }
  Msg q;
  q.SetQuestion(dm::Fqdn(host), qtype);
  auto r = ExchangeContext(ctx, q);
  if (!r.ok()) return r.error();
  auto ips = msgToIP(*r);
  if (ips.empty()) return res::ErrIPNotFound;
  return ips;
}

Result<std::vector<IP>> Resolver::LookupIPv4(const Context& ctx, const std::string& host) {
  return lookupIP(ctx, host, dm::TypeA);
}

Result<std::vector<IP>> Resolver::LookupIPv6(const Context& ctx, const std::string& host) {
  return lookupIP(ctx, host, dm::TypeAAAA);
}

// Asks for AAAA in a second task and for A in this one, and returns IPv4 addresses before IPv6.
// The wait for IPv6 starts only when the A look-up is done.
Result<std::vector<IP>> Resolver::LookupIP(const Context& ctx, const std::string& host) {
  // With room for one value, the task can deliver its result even when the caller has stopped
  // waiting.
  auto ch = std::make_shared<runtime::Chan<std::vector<IP>>>(1);
  if (Go([self = shared_from_this(), ctx, host, ch] {
        try {
          auto r = self->lookupIP(ctx, host, dm::TypeAAAA);
          if (r.ok()) ch->TrySend(std::move(*r));
        } catch (...) {
        }
        // Closing without a value tells the receiver that there are no IPv6 addresses, so it need
        // not wait for the timeout.
        ch->Close();
      })) {
    ch->Close();  // no IPv6 question without a task
  }
  auto a = lookupIP(ctx, host, dm::TypeA);
  auto wait = ipv6Timeout.count() > 0 ? ipv6Timeout : runtime::Duration(std::chrono::milliseconds(100));
  std::vector<IP> six;
  switch (ch->Recv(six, runtime::DeadlineAfter(wait))) {
    case runtime::ChanStatus::Ok: {
      std::vector<IP> out = a.ok() ? std::move(*a) : std::vector<IP>{};
      out.insert(out.end(), six.begin(), six.end());
      return out;
    }
    case runtime::ChanStatus::Closed:
      // Both families have failed, so the A look-up's own error is replaced by the general one.
      if (!a.ok()) return res::ErrIPNotFound;
      return a;
    // The wait ran out: the A result is returned as it is, an error included.
    default:
      return a;
  }
}

// Returns the first ECH parameter found in the HTTPS records. Records of other types, such as a
// CNAME in the same answer, are passed over.
Result<Bytes> Resolver::ResolveECH(const Context& ctx, const std::string& host) {
  Msg q;
  q.SetQuestion(dm::Fqdn(host), dm::TypeHTTPS);
  auto r = ExchangeContext(ctx, q);
  if (!r.ok()) return r.error();
  for (const auto& rr : r->answer) {
    if (rr.type != dm::TypeHTTPS) continue;
    const auto* svcb = std::get_if<dm::SVCB>(&rr.data);
    if (!svcb) continue;
    for (const auto& p : svcb->params) {
      if (const auto* ech = std::get_if<dm::SvcECH>(&p)) return ech->config;
    }
  }
  return ErrNoECH;
}

void Resolver::ClearCache() {
  if (cache) cache->Clear();
}

void Resolver::ResetConnection() {
  group_->Reset();
  for (const auto& c : main) c->ResetConnection();
  for (const auto& c : fallback) c->ResetConnection();
}

// ---- construction ----

NewResolverResult NewResolver(const Config& config) {
  auto ipv6Timeout = runtime::Duration(std::chrono::milliseconds(config.IPv6Timeout));

  auto bootstrap = std::make_shared<Resolver>();
  // The bootstrap clients get no resolver, as they are what the other clients are built with.
  bootstrap->main = transform(config.Default, nullptr);
  bootstrap->cache = config.newCache();
  bootstrap->ipv6Timeout = ipv6Timeout;

  // One client per distinct server, however many lists name it.
  std::vector<std::pair<NameServer, ClientPtr>> memo;
  auto clientsOf = [&](const std::vector<NameServer>& servers) {
    std::vector<ClientPtr> out;
    for (const auto& ns : servers) {
      ClientPtr c;
      for (const auto& [s, cl] : memo) {
        // Found by comparison over the list, so a server named in both Main and Fallback gets one
        // client, and with it one set of connections.
        if (s.Equal(ns)) {
          c = cl;
          break;
        }
      }
      if (!c) {
        auto built = transform({ns}, bootstrap);
        // A server for which no client can be made is left out, so the list may be shorter than
        // the configuration.
        if (built.empty() || !built[0]) continue;
        c = built[0];
        memo.emplace_back(ns, c);
      }
      out.push_back(c);
    }
    return out;
  };
  auto policiesOf = [&](const std::vector<Policy>& entries) {
    auto out = std::make_shared<std::vector<PolicyPtr>>();
    std::optional<component::trie::DomainTrie<std::vector<ClientPtr>>> open;
    // Finishes the trie being filled and adds it to the list. Optimize comes after the last insert
    // and before the move, and the reset lets the next domain entry start a new trie.
    auto closeTrie = [&] {
      if (!open) return;
      open->Optimize();
      out->push_back(std::make_shared<domainTriePolicy>(std::move(*open)));
      open.reset();
    };
    for (const auto& e : entries) {
      if (e.Matcher) {
        // A matcher ends the current trie to keep the configured order. Two domains, a matcher and
        // another domain give three policies: trie, matcher, trie.
        closeTrie();
        out->push_back(std::make_shared<domainMatcherPolicy>(e.Matcher, clientsOf(e.NameServers)));
        continue;
      }
      if (!open) open.emplace();
      (void)open->Insert(e.Domain, clientsOf(e.NameServers));
    }
    // Domain entries at the end of the list have no matcher after them, so their trie is added
    // here.
    closeTrie();
    return out;
  };

  NewResolverResult out;
  auto mainR = std::make_shared<Resolver>();
  mainR->main = clientsOf(config.Main);
  mainR->cache = config.newCache();
  mainR->policy = policiesOf(config.Policy);
  mainR->ipv6 = config.IPv6;
  mainR->ipv6Timeout = ipv6Timeout;
  mainR->defaultResolver = bootstrap;
  out.Main = mainR;

  if (!config.ProxyServer.empty()) {
    auto r = std::make_shared<Resolver>();
    r->main = clientsOf(config.ProxyServer);
    r->cache = config.newCache();
    r->policy = policiesOf(config.ProxyServerPolicy);
    r->ipv6 = config.IPv6;
    r->ipv6Timeout = ipv6Timeout;
    out.ProxyServer = r;
  }
  if (!config.DirectServer.empty()) {
    auto r = std::make_shared<Resolver>();
    r->main = clientsOf(config.DirectServer);
    r->cache = config.newCache();
    // Shares main's policy list instead of building it again. Without this the pointer stays null,
    // which matchPolicy takes as no policy.
    if (config.DirectFollowPolicy) r->policy = mainR->policy;
    r->ipv6 = config.IPv6;
    r->ipv6Timeout = ipv6Timeout;
    out.Direct = r;
  }
  // out.Main points to the same object, so it sees these lists too. The filters are set only with
  // a fallback, since they decide nothing without one.
  if (!config.Fallback.empty()) {
    mainR->fallback = clientsOf(config.Fallback);
    mainR->fallbackIPFilters = config.FallbackIPFilter;
    mainR->fallbackDomainFilters = config.FallbackDomainFilter;
  }
  return out;
}

}  // namespace zantor::dns
