/*
 * Runs the resolver against in-memory upstreams in place of the network: a FakeClient counts its
 * calls and answers through a callback, and resolverWith puts such clients into a Resolver with a
 * default cache. A test asks through the public exchange or lookup calls, then compares the answer
 * with the upstream's count or the cache's content. Background refreshes and retries can outlive
 * the call that started them, so tests that depend on them wait with Eventually or TasksBackTo
 * before their last checks. The final two tests build clients from configuration and look at their
 * kind, address or error.
 */
#include "dns/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "dns/doh.h"
#include "dns/util.h"
#include "platform/net/nettest/wait.h"
#include "runtime/context.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace zantor::dns {

// The resolver's group, seen from its tests.
struct ResolverInternals {
  // The askers sharing the running exchange of q's question.
  static size_t Sharing(const Resolver& r, const Msg& q) { return r.group_->Requesters(q.question[0].String()); }
};

namespace {

using platform::net::nettest::Eventually;
using platform::net::nettest::TasksBackTo;

namespace dm = platform::dnsmsg;
using namespace std::chrono_literals;

NameServer server(std::string net, std::string addr) {
  NameServer s;
  s.Net = std::move(net);
  s.Addr = std::move(addr);
  return s;
}
// An upstream in memory that counts its exchanges. With a gate it answers
// only once the gate has fired.
class FakeClient final : public dnsClient {
 public:
  using Fn = std::function<Result<Msg>(const Msg&)>;
  explicit FakeClient(Fn fn, runtime::SignalPtr gate = nullptr) : fn_(std::move(fn)), gate_(std::move(gate)) {}
  std::string Address() const override { return "fake://"; }
  // The call is counted before the gate is waited on, so a test can see that an exchange has begun
  // while its answer is still held back. The context is ignored: an asker that gives up does not
  // stop this upstream, and a gate that stays shut ends in an error once the wait limit has
  // passed.
  Result<Msg> ExchangeContext(const Context&, const Msg& q) override {
    ++count;
    if (gate_ && !gate_->Wait(runtime::DeadlineAfter(platform::net::nettest::kWaitLimit))) {
      return Error::New("the test never opened the gate");
    }
    return fn_(q);
  }
  void ResetConnection() override {}
  // Atomic because background exchanges may raise it while the test thread reads it.
  std::atomic<int> count{0};

 private:
  Fn fn_;
  runtime::SignalPtr gate_;
};

// Gives one A record per address, all with the same TTL. An empty list makes a successful reply
// without addresses, which is a different case from a failed exchange. The query must hold a
// question, since its name goes into the records.
Msg answer(const Msg& q, std::vector<std::array<uint8_t, 4>> ips, uint32_t ttl = 60) {
  Msg r;
  r.SetReply(q);
  for (auto ip : ips) r.answer.push_back(dm::NewA(q.question[0].name, ttl, ip));
  return r;
}

FakeClient::Fn answering(std::array<uint8_t, 4> ip) {
  // The address is captured by value because the callback lives on inside a FakeClient after this
  // function has returned.
  return [ip](const Msg& q) -> Result<Msg> { return answer(q, {ip}); };
}

Msg resolverQuery(const std::string& name, uint16_t type = dm::TypeA, uint16_t cls = dm::ClassINET) {
  Msg q;
  q.SetQuestion(name, type);
  // SetQuestion is given only a name and a type, so the class is written afterwards. Names passed
  // here carry the root dot, as in "ttl.test.", and the cache helpers are called with the same
  // form, while the Lookup calls take a bare host such as "none.test".
  q.question[0].qclass = cls;
  return q;
}

std::shared_ptr<Resolver> resolverWith(std::vector<ClientPtr> main, std::vector<ClientPtr> fallback = {}) {
  // Resolver derives from enable_shared_from_this, so it has to be owned by a shared_ptr before
  // anything in it can call shared_from_this. Setting the public fields directly avoids
  // NewResolver, which would build real clients.
  auto r = std::make_shared<Resolver>();
  r->main = std::move(main);
  r->fallback = std::move(fallback);
  r->cache = Config{}.newCache();
  return r;
}

TEST(Resolver, QueryWithoutQuestion) {
  // This upstream would read the first question of whatever it is sent, so a message without one
  // has to be refused before it is forwarded.
  auto r = resolverWith({std::make_shared<FakeClient>(answering({1, 2, 3, 4}))});
  auto got = r->ExchangeContext(runtime::Background(), Msg{});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "should have one question at least");
}

TEST(Resolver, ConcurrentEqualQuestionsCostOneExchange) {
  // Two hundred threads show the sharing as well as a thousand did, and
  // start in a fraction of the time: under ThreadSanitizer at load 100 a
  // thousand had not all started after 20 s.
  constexpr size_t kAskers = 200;
  // The upstream answers only once every asker shares its exchange, so all
  // of them asked while the one exchange was in flight. The wait is for the
  // threads to start, which a busy machine can make slow: its limit only
  // ends a hang.
  std::shared_ptr<Resolver> r;
  // The callback captures r by reference while r is still null. That works because the client is
  // called only through r, thus after the assignment below. EXPECT_TRUE is used since the ASSERT
  // macros return void, which a callback returning a Result cannot do.
  auto up = std::make_shared<FakeClient>([&](const Msg& q) -> Result<Msg> {
    EXPECT_TRUE(Eventually([&] { return ResolverInternals::Sharing(*r, q) == kAskers; }, "every asker to join",
                           std::chrono::seconds(120)))
        << ResolverInternals::Sharing(*r, q) << " joined";
    return answer(q, {{192, 0, 2, 7}});
  });
  r = resolverWith({up});
  std::atomic<size_t> good{0};
  std::vector<std::thread> askers;
  askers.reserve(kAskers);
  for (size_t i = 0; i < kAskers; ++i) {
    askers.emplace_back([&] {
      auto ips = r->LookupIPv4(runtime::Background(), "coalesce.test");
      if (ips.ok() && ips->size() == 1 && (*ips)[0].String() == "192.0.2.7") ++good;
    });
  }
  for (auto& t : askers) t.join();
  // Both counts are needed: the first shows that each thread got a usable answer, the second that
  // a single exchange served all of them.
  EXPECT_EQ(good.load(), kAskers);
  EXPECT_EQ(up->count.load(), 1);
}

TEST(Resolver, CachedAnswersGetTheirRemainingTTL) {
  auto up = std::make_shared<FakeClient>(answering({1, 1, 1, 1}));
  auto r = resolverWith({up});
  Msg stored = answer(resolverQuery("ttl.test."), {{1, 2, 3, 4}, {1, 2, 3, 5}});
  stored.answer[0].ttl = 300;
  stored.answer[1].ttl = 60;
  // Stored 20 seconds ago.
  putMsgToCache(*r->cache, "ttl.test.", dm::TypeA, dm::ClassINET, stored,
                std::chrono::system_clock::now() - 20s);
  auto got = r->ExchangeContext(runtime::Background(), resolverQuery("ttl.test."));
  ASSERT_TRUE(got.ok());
  // After 20 seconds 300 becomes 280 and 60 becomes 40; 279 and 39 are accepted too because the
  // clock may move on between storing and asking. Each record ages from its own TTL, not from the
  // smallest in the message.
  EXPECT_TRUE(got->answer[0].ttl == 280 || got->answer[0].ttl == 279) << got->answer[0].ttl;
  EXPECT_TRUE(got->answer[1].ttl == 40 || got->answer[1].ttl == 39) << got->answer[1].ttl;
  EXPECT_EQ(up->count.load(), 0);
}

TEST(Resolver, ServerFailureAnswerIsServedFromCacheForFiveSeconds) {
  // An upstream that answers SERVFAIL is a failed exchange (another server
  // may still answer); a SERVFAIL answer in the cache is served for its
  // five seconds without asking upstream.
  // Questions are counted per name: the failed first question may still be
  // retried in the background while the cached one is asked.
  auto cachedAsked = std::make_shared<std::atomic<int>>(0);
  auto up = std::make_shared<FakeClient>([cachedAsked](const Msg& q) -> Result<Msg> {
    if (!q.question.empty() && q.question[0].name == "cached-sf.test.") ++*cachedAsked;
    Msg r;
    r.SetReply(q);
    r.hdr.rcode = dm::RcodeServerFailure;
    return r;
  });
  auto r = resolverWith({up});
  auto failed = r->ExchangeContext(runtime::Background(), resolverQuery("sf.test.", dm::TypeTXT));
  ASSERT_FALSE(failed.ok());
  // The asker sees the common prefix followed by the first upstream error, here the response code
  // turned into text.
  EXPECT_EQ(failed.error().Text(), "all DNS requests failed, first error: server failure: SERVFAIL");

  Msg sf;
  sf.SetReply(resolverQuery("cached-sf.test."));
  sf.hdr.rcode = dm::RcodeServerFailure;
  putMsgToCache(*r->cache, "cached-sf.test.", dm::TypeA, dm::ClassINET, sf);
  auto got = r->ExchangeContext(runtime::Background(), resolverQuery("cached-sf.test."));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->hdr.rcode, dm::RcodeServerFailure);
  EXPECT_EQ(cachedAsked->load(), 0);
  auto hit = getMsgFromCache(*r->cache, "cached-sf.test.", dm::TypeA, dm::ClassINET);
  ASSERT_TRUE(hit);
  auto left = hit->expires - std::chrono::system_clock::now();
  // The stored reply has no records and therefore no TTL to go by, so the lifetime comes from its
  // response code. The lower bound lets up to two seconds pass between storing and this look.
  EXPECT_LE(left, 5s);
  EXPECT_GT(left, 3s);
}

TEST(Resolver, StaleAnswerIsReturnedAndRefreshed) {
  auto up = std::make_shared<FakeClient>(answering({9, 9, 9, 9}));
  auto r = resolverWith({up});
  // A TTL of 10 stored 60 seconds ago makes the entry 50 seconds overdue when it is asked for.
  putMsgToCache(*r->cache, "stale.test.", dm::TypeA, dm::ClassINET,
                answer(resolverQuery("stale.test."), {{1, 1, 1, 1}}, 10), std::chrono::system_clock::now() - 60s);
  auto got = r->ExchangeContext(runtime::Background(), resolverQuery("stale.test."));
  ASSERT_TRUE(got.ok());
  // An expired entry is served at once with a TTL of 1, so the asker keeps it only briefly while a
  // background exchange fetches a new answer.
  EXPECT_EQ(got->answer[0].ttl, 1u);
  EXPECT_EQ(msgToIP(*got)[0].String(), "1.1.1.1");
  EXPECT_TRUE(Eventually([&] { return up->count.load() == 1; }, "the refresh's exchange"));
  // FakeClient counts on entry, so a count of 1 does not yet mean that the new answer is stored.
  // The cache itself is polled before the second question, which could otherwise still meet the
  // stale entry.
  ASSERT_TRUE(Eventually(
      [&] {
        auto c = getMsgFromCache(*r->cache, "stale.test.", dm::TypeA, dm::ClassINET);
        return c && msgToIP(c->msg)[0].String() == "9.9.9.9";
      },
      "the refreshed answer in the cache"));
  auto fresh = r->ExchangeContext(runtime::Background(), resolverQuery("stale.test."));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(msgToIP(*fresh)[0].String(), "9.9.9.9");
  EXPECT_GT(fresh->answer[0].ttl, 1u);
}

TEST(Resolver, AskerLeavingEarlyStillFillsTheCache) {
  // The upstream answers only after the asker has left.
  auto answerNow = runtime::NewSignal();
  auto up = std::make_shared<FakeClient>(answering({5, 5, 5, 5}), answerNow);
  auto r = resolverWith({up});
  // Taken before the first question, so that TasksBackTo can later tell when the background work
  // started by this test has ended.
  const size_t tasks = runtime::RunningTasks();
  // With the gate shut the upstream cannot answer, so the deadline is what ends the call, however
  // fast or slow the machine is.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 30ms);
  auto got = r->ExchangeContext(ctx, resolverQuery("slow.test."));
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(runtime::Is(got.error(), runtime::ErrContextDeadlineExceeded));
  answerNow->Fire();
  ASSERT_TRUE(Eventually(
      [&] { return getMsgFromCache(*r->cache, "slow.test.", dm::TypeA, dm::ClassINET).has_value(); },
      "the late answer in the cache"));
  // The refresh started on the early return joins the running exchange,
  // or, when its task comes to it only after that exchange has ended, asks
  // once more; either way it ends, and the next question is answered from
  // the cache.
  ASSERT_TRUE(TasksBackTo(tasks));
  // Read only once the tasks have ended. The last check compares with this value instead of 1,
  // because one and two exchanges are both allowed; what matters is that the repeated question
  // adds none.
  const int asked = up->count.load();
  EXPECT_LE(asked, 2);
  auto again = r->ExchangeContext(runtime::Background(), resolverQuery("slow.test."));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(msgToIP(*again)[0].String(), "5.5.5.5");
  EXPECT_EQ(up->count.load(), asked);
}

TEST(Resolver, FailureIsRetriedOnceInTheBackgroundAndNotCached) {
  auto up = std::make_shared<FakeClient>([](const Msg&) -> Result<Msg> { return Error::New("down"); });
  auto r = resolverWith({up});
  const size_t tasks = runtime::RunningTasks();
  auto got = r->ExchangeContext(runtime::Background(), resolverQuery("down.test.", dm::TypeTXT));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "all DNS requests failed, first error: down");
  // One retry, and once its tasks have ended nothing can ask again.
  ASSERT_TRUE(Eventually([&] { return up->count.load() >= 2; }, "the retry"));
  ASSERT_TRUE(TasksBackTo(tasks));
  // The wait above accepts two or more calls. This exact check, made when no task is left, is the
  // one that would catch a retry being retried in turn.
  EXPECT_EQ(up->count.load(), 2);
  EXPECT_FALSE(getMsgFromCache(*r->cache, "down.test.", dm::TypeTXT, dm::ClassINET));
}

TEST(Resolver, FaultInsideAnUpstreamBecomesAnError) {
  auto up = std::make_shared<FakeClient>(
      [](const Msg&) -> Result<Msg> { throw std::runtime_error("upstream fault"); });
  auto r = resolverWith({up});
  const size_t tasks = runtime::RunningTasks();
  // Address questions and TXT questions take different ways through the resolver, since only the
  // former use the fallback split. An exception thrown by an upstream has to become an error on
  // both.
  for (uint16_t type : {dm::TypeA, dm::TypeTXT}) {
    auto got = r->ExchangeContext(runtime::Background(), resolverQuery("fault.test.", type));
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Text().find("upstream fault"), std::string::npos) << got.error().Text();
  }
  // The background retries end before the test does.
  EXPECT_TRUE(Eventually([&] { return up->count.load() >= 4; }, "the two retries"));
  EXPECT_TRUE(TasksBackTo(tasks));
  // Two questions, each asked once and retried once, make four calls.
  EXPECT_EQ(up->count.load(), 4);
}

TEST(Resolver, FallbackIsAskedOnlyWhenMainGivesNoAddress) {
  auto empty = [](const Msg& q) -> Result<Msg> { return answer(q, {}); };
  struct Case {
    std::string name;
    uint16_t type, cls;
    bool mainHasAddress;
    std::string want;  // first address, or "" for an answer without one
  };
  for (const Case& c : {
           Case{"a-main-good.test.", dm::TypeA, dm::ClassINET, true, "1.1.1.1"},
           Case{"a-main-empty.test.", dm::TypeA, dm::ClassINET, false, "2.2.2.2"},
           // Only IN questions of the address types use the fallback split.
           Case{"txt-main-empty.test.", dm::TypeTXT, dm::ClassINET, false, ""},
           Case{"a-chaos.test.", dm::TypeA, dm::ClassCHAOS, false, ""},
       }) {
    // Each case gets its own clients and resolver, so no cached answer carries over to the next.
    auto mainC =
        std::make_shared<FakeClient>(c.mainHasAddress ? answering({1, 1, 1, 1}) : FakeClient::Fn(empty));
    auto fb = std::make_shared<FakeClient>(answering({2, 2, 2, 2}));
    auto r = resolverWith({mainC}, {fb});
    auto got = r->ExchangeContext(runtime::Background(), resolverQuery(c.name, c.type, c.cls));
    ASSERT_TRUE(got.ok()) << c.name;
    auto ips = msgToIP(*got);
    EXPECT_EQ(ips.empty() ? "" : ips[0].String(), c.want) << c.name;
  }
}

struct SuffixMatcher : constant::DomainMatcher {
  explicit SuffixMatcher(std::string s) : suffix(std::move(s)) {}
  // A plain text comparison: ".blocked" matches "x.blocked" but not "blocked" itself. The test
  // below asks for "x.blocked." and expects a match, so it relies on the resolver removing the
  // root dot before it calls the matcher.
  bool MatchDomain(std::string_view d) const override { return d.ends_with(suffix); }
  std::string suffix;
};

TEST(Resolver, DomainFilterSendsToFallbackAndPolicyWins) {
  auto mainC = std::make_shared<FakeClient>(answering({1, 1, 1, 1}));
  auto fb = std::make_shared<FakeClient>(answering({2, 2, 2, 2}));
  auto pol = std::make_shared<FakeClient>(answering({3, 3, 3, 3}));
  auto r = resolverWith({mainC}, {fb});
  r->fallbackDomainFilters = {std::make_shared<SuffixMatcher>(".blocked")};
  auto trie = component::trie::DomainTrie<std::vector<ClientPtr>>();
  // Insert gives back an error value, which is false on success.
  ASSERT_FALSE(trie.Insert("+.policy.blocked", {pol}));
  r->policy = std::make_shared<std::vector<PolicyPtr>>(std::vector<PolicyPtr>{
      std::make_shared<domainTriePolicy>(std::move(trie)),
  });
  // Returns the error text in place of an address, so a failed comparison shows the cause.
  auto first = [&](const std::string& name) {
    auto got = r->ExchangeContext(runtime::Background(), resolverQuery(name));
    return got.ok() ? msgToIP(*got).at(0).String() : got.error().Text();
  };
  EXPECT_EQ(first("x.blocked."), "2.2.2.2");
  // This name matches both the domain filter and the policy, and the policy's client has to
  // answer. The name before it matches only the filter, and the one after it matches neither and
  // goes to main.
  EXPECT_EQ(first("a.policy.blocked."), "3.3.3.3");
  EXPECT_EQ(first("open.test."), "1.1.1.1");
}

TEST(Resolver, LiteralsAndVersions) {
  auto up = std::make_shared<FakeClient>(answering({1, 1, 1, 1}));
  auto r = resolverWith({up});
  auto v4 = r->LookupIPv4(runtime::Background(), "1.2.3.4");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ((*v4)[0].String(), "1.2.3.4");
  // The second literal is an IPv4 address in its IPv6-mapped form. It counts as IPv4, so an IPv6
  // lookup refuses it just like the plain form.
  for (const char* lit : {"1.2.3.4", "::ffff:1.2.3.4"}) {
    auto v6 = r->LookupIPv6(runtime::Background(), lit);
    ASSERT_FALSE(v6.ok());
    EXPECT_EQ(v6.error().Text(), "ip version error");
  }
  // Literals are settled without asking upstream, whether they are accepted or refused.
  EXPECT_EQ(up->count.load(), 0);
  // An answer without addresses.
  auto none = std::make_shared<FakeClient>([](const Msg& q) -> Result<Msg> { return answer(q, {}); });
  auto r2 = resolverWith({none});
  auto got = r2->LookupIPv4(runtime::Background(), "none.test");
  ASSERT_FALSE(got.ok());
  // A successful reply without addresses becomes an error at the lookup level, though the message
  // form would return it as an answer.
  EXPECT_EQ(got.error().Text(), "couldn't find ip");
  auto ech = r2->ResolveECH(runtime::Background(), "none.test");
  ASSERT_FALSE(ech.ok());
  EXPECT_EQ(ech.error().Text(), "no ECH config found in DNS records");
}

TEST(Resolver, WireFormExchange) {
  auto r = resolverWith({std::make_shared<FakeClient>(answering({4, 3, 2, 1}))});
  auto wire = resolverQuery("wire.test.").Pack();
  auto got = r->ExchangeContext(runtime::Background(), std::span<const uint8_t>(*wire));
  ASSERT_TRUE(got.ok());
  auto m = Msg::Unpack(*got);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(msgToIP(*m)[0].String(), "4.3.2.1");
  // Three bytes cannot hold the 12-byte DNS header, so the query fails to unpack.
  std::vector<uint8_t> junk = {1, 2, 3};
  EXPECT_FALSE(r->ExchangeContext(runtime::Background(), std::span<const uint8_t>(junk)).ok());
}

TEST(NewResolver, BuildsWhatTheConfigSays) {
  // Invalid() returns true when main holds at least one client, so an empty configuration gives
  // false and the configured one below gives true.
  EXPECT_FALSE(NewResolver(Config{}).Main->Invalid());
  NameServer ns = server("udp", "192.0.2.53:53");
  Config cfg;
  cfg.Main = {ns};
  cfg.Fallback = {ns, server("tcp", "192.0.2.54:53")};
  cfg.CacheAlgorithm = "ARC";  // only the exact "arc" selects ARC
  auto out = NewResolver(cfg);
  ASSERT_TRUE(out.Main->Invalid());
  // The same server stands in both lists and is built once, so the two entries are one pointer.
  // The tcp server differs and gets a client of its own.
  EXPECT_EQ(out.Main->main[0], out.Main->fallback[0]);
  EXPECT_NE(out.Main->fallback[0], out.Main->fallback[1]);
  EXPECT_NE(dynamic_cast<lruCache*>(out.Main->cache.get()), nullptr);
  // No proxy or direct servers were configured, so these two stay null.
  EXPECT_EQ(out.ProxyServer, nullptr);
  EXPECT_EQ(out.Direct, nullptr);
  cfg.CacheAlgorithm = "arc";
  EXPECT_NE(dynamic_cast<arcCache*>(NewResolver(cfg).Main->cache.get()), nullptr);
}

TEST(Transform, KindsAndUnavailableTransports) {
  auto clients = transform(
      {
          server("", "192.0.2.1:53"),
          server("tcp", "192.0.2.1:53"),
          server("tls", "192.0.2.1:853"),
          server("rcode", "refused"),
          server("https", "https://dns.test/dns-query"),
          server("quic", "dns.test:853"),
          server("rcode", "nonsense"),
          server("tailscale", "ts1"),
      },
      nullptr);
  // There is one client per entry, in the given order, even for entries that cannot work. The
  // indexes below depend on this, hence ASSERT.
  ASSERT_EQ(clients.size(), 8u);
  EXPECT_EQ(clients[0]->Address(), "udp://192.0.2.1:53");
  EXPECT_EQ(clients[1]->Address(), "tcp://192.0.2.1:53");
  EXPECT_EQ(clients[2]->Address(), "tls://192.0.2.1:853");
  EXPECT_EQ(clients[3]->Address(), "rcode://refused");
  EXPECT_NE(dynamic_cast<dnsOverHTTPS*>(clients[4].get()), nullptr);
  EXPECT_EQ(clients[4]->Address(), "https://dns.test/dns-query");
  auto q = resolverQuery("x.test.");
  // The quic entry is built like the others and reports its failure only when it is asked.
  EXPECT_FALSE(clients[5]->ExchangeContext(runtime::Background(), q).ok());
  // An unknown response code does not stop the process; its server fails.
  auto bad = clients[6]->ExchangeContext(runtime::Background(), q);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "unsupported RCode type: nonsense");
  // Nothing is registered as "ts1". The registry is searched at each exchange, so the missing name
  // shows here and not while the client is built.
  auto ts = clients[7]->ExchangeContext(runtime::Background(), q);
  ASSERT_FALSE(ts.ok());
  EXPECT_EQ(ts.error().Text(), "proxy \"ts1\" does not provide Tailscale DNS");
}

}  // namespace
}  // namespace zantor::dns
