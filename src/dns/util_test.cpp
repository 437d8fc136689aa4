/*
 * Tests the parallel exchange, the message cache, TTL rewriting and answer text, along with the
 * client wrappers that disable query types or add a client subnet. No test needs a network:
 * fakeClient stands in for an upstream, runs a given function and records what reached it, and
 * utilAnswering builds such functions with a chosen rcode and delay. Cache tests pass in their own
 * time, so expiries can be compared exactly. The exchange tests control the order in which
 * upstreams finish, through delays or by watching reference counts.
 */
#include "dns/util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "dns/log.h"
#include "platform/net/nettest/wait.h"

namespace zantor::dns {
namespace {

namespace dm = platform::dnsmsg;
using namespace std::chrono_literals;

// An upstream that answers with a function and counts its queries.
class fakeClient : public dnsClient {
 public:
  using Fn = std::function<Result<Msg>(const Context&, const Msg&)>;
  fakeClient(std::string addr, Fn fn) : addr_(std::move(addr)), fn_(std::move(fn)) {}
  std::string Address() const override { return addr_; }
  // The query is recorded before fn_ runs, so calls and last are up to date even when the function
  // fails or is cancelled.
  Result<Msg> ExchangeContext(const Context& ctx, const Msg& q) override {
    ++calls;
    last = q;
    return fn_(ctx, q);
  }
  void ResetConnection() override {}
  // Atomic because batchExchange runs its clients in other tasks.
  std::atomic<int> calls{0};
  // A plain message without a lock: the tests read it only after a direct exchange has returned.
  Msg last;

 private:
  std::string addr_;
  Fn fn_;
};

Msg utilQuery(const std::string& name, uint16_t qtype) {
  Msg m;
  m.SetQuestion(name, qtype);
  return m;
}

// An answer to q with the given A records and rcode, after a delay.
fakeClient::Fn utilAnswering(std::vector<std::array<uint8_t, 4>> ips, uint8_t rcode = 0,
                         runtime::Duration delay = {}) {
  return [=](const Context& ctx, const Msg& q) -> Result<Msg> {
    // A true result from Wait means the context ended before the delay was over, so a cancelled
    // exchange stops early with the context's error. A zero delay skips the wait altogether.
    if (delay.count() && ctx.Done()->Wait(runtime::DeadlineAfter(delay))) return ctx.Err();
    Msg r;
    r.SetReply(q);
    r.hdr.rcode = rcode;
    // The records take their name from the query's first question, so a non-empty address list
    // needs a query that has one.
    for (auto ip : ips) r.answer.push_back(dm::NewA(q.question[0].name, 60, ip));
    return r;
  };
}

// Returns null both when there is no OPT record and when the record has no subnet option. The
// pointer refers into m and is valid only as long as that record is left in place.
const dm::EdnsSubnet* subnetOf(const Msg& m) {
  const RR* opt = m.IsEdns0();
  if (!opt) return nullptr;
  for (const auto& o : std::get<dm::OPT>(opt->data).options) {
    if (auto* s = std::get_if<dm::EdnsSubnet>(&o)) return s;
  }
  return nullptr;
}

TEST(DisableTypesTest, AnswersDisabledQuestionsItself) {
  auto up = std::make_shared<fakeClient>("udp://192.0.2.53:53", utilAnswering({{192, 0, 2, 1}}));
  auto c = warpClientWithDisableTypes(up, {{"disable-ipv6", "true"}});
  // A different pointer shows that a wrapper was created; with nothing to disable the function
  // returns the client it was given.
  ASSERT_NE(c, up);
  EXPECT_EQ(c->Address(), "udp://192.0.2.53:53");
  Msg q = utilQuery("example.com.", dm::TypeAAAA);
  auto r = c->ExchangeContext(runtime::Background(), q);
  ASSERT_TRUE(r.ok());
  // The count of zero proves that the wrapper answered by itself. The checks that follow make sure
  // its reply still matches the query and reads as a success without records.
  EXPECT_EQ(up->calls.load(), 0);
  EXPECT_EQ(r->hdr.id, q.hdr.id);
  EXPECT_TRUE(r->hdr.response);
  EXPECT_TRUE(r->hdr.authoritative);
  EXPECT_TRUE(r->hdr.recursionAvailable);
  EXPECT_TRUE(r->hdr.recursionDesired);
  EXPECT_EQ(r->hdr.rcode, dm::RcodeSuccess);
  EXPECT_EQ(r->question, q.question);
  EXPECT_TRUE(r->answer.empty());
  // Other types go upstream.
  EXPECT_EQ(c->ExchangeContext(runtime::Background(), utilQuery("example.com.", dm::TypeA))->answer.size(), 1u);
  EXPECT_EQ(up->calls.load(), 1);
}

TEST(DisableTypesTest, ParameterKeys) {
  auto up = std::make_shared<fakeClient>("u", utilAnswering({}));
  auto types = [&](const Params& p) -> std::set<uint16_t> {
    auto c = warpClientWithDisableTypes(up, p);
    // Getting the same client back means no type was disabled, and there is no wrapper to cast to.
    if (c == up) return {};
    return dynamic_cast<clientWithDisableTypes&>(*c).DisableTypes();
  };
  EXPECT_EQ(types({{"disable-qtype-65", "true"}}), (std::set<uint16_t>{65}));
  // None of these names a usable type: abc is not a number, 70000 does not fit the 16 bits of a
  // query type, and the last key has no number at all.
  EXPECT_EQ(
      types({{"disable-qtype-abc", "true"}, {"disable-qtype-70000", "true"}, {"disable-qtype-", "true"}}),
      std::set<uint16_t>{});
  // Only the exact text "true" switches a parameter on, so "True" and "1" have no effect.
  EXPECT_EQ(types({{"disable-ipv4", "True"}, {"disable-ipv6", "1"}}), std::set<uint16_t>{});
  // The named and the numeric keys add to one set: disable-ipv4 gives 1 (A), and number 28 is
  // AAAA. The value "false" leaves 65 out.
  EXPECT_EQ(types({{"disable-ipv4", "true"}, {"disable-qtype-28", "true"}, {"disable-qtype-65", "false"}}),
            (std::set<uint16_t>{1, 28}));
  // A number the reader has no mnemonic for is ignored.
  EXPECT_EQ(types({{"disable-qtype-1234", "true"}}), std::set<uint16_t>{});
}

TEST(DisableTypesTest, StripsDisabledRecordsFromAnswers) {
  // Each section gets a record to test. The HTTPS and AAAA records must go, while the CNAME and
  // both A records must stay.
  auto up = std::make_shared<fakeClient>("u", [](const Context&, const Msg& q) -> Result<Msg> {
    Msg r;
    r.SetReply(q);
    r.answer.push_back(dm::NewCNAME("example.com.", 60, "cdn.example.net."));
    r.answer.push_back(dm::NewA("cdn.example.net.", 60, {192, 0, 2, 1}));
    r.ns.push_back(RR{"example.com.", dm::TypeHTTPS, dm::ClassINET, 60, dm::SVCB{1, ".", {}}});
    r.extra.push_back(dm::NewAAAA("cdn.example.net.", 60, {}));
    r.extra.push_back(dm::NewA("glue.example.net.", 60, {192, 0, 2, 9}));
    return r;
  });
  auto c = warpClientWithDisableTypes(up, {{"disable-qtype-65", "true"}, {"disable-ipv6", "true"}});
  // Asks for type A, which is not disabled, so the query reaches the upstream and its answer is
  // filtered on the way back.
  auto r = c->ExchangeContext(runtime::Background(), utilQuery("example.com.", dm::TypeA));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->answer.size(), 2u);
  EXPECT_EQ(r->answer[0].type, dm::TypeCNAME);
  EXPECT_TRUE(r->ns.empty());
  ASSERT_EQ(r->extra.size(), 1u);
  EXPECT_EQ(r->extra[0].name, "glue.example.net.");
}

TEST(ClientSubnetTest, WrapperSetsTheOptionOnACopy) {
  std::vector<std::pair<LogLevel, std::string>> lines;
  // Collects the log lines so that the warning about an invalid setting can be checked below.
  auto old = SetLogSink([&](LogLevel l, const std::string& s) { lines.emplace_back(l, s); });
  auto up = std::make_shared<fakeClient>("udp://192.0.2.53:53", utilAnswering({}));

  auto c = warpClientWithEdns0Subnet(up, {{"ecs", "192.0.2.7"}});
  Msg q = utilQuery("example.com.", dm::TypeA);
  Msg before = q;
  ASSERT_TRUE(c->ExchangeContext(runtime::Background(), q).ok());
  // The option was added to a copy, so the caller's query still equals the one saved before the
  // exchange.
  EXPECT_EQ(q, before);
  const auto* s = subnetOf(up->last);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->family, 1);
  // A bare address counts as a full-length prefix, which is 32 bits for IPv4.
  EXPECT_EQ(s->sourceNetmask, 32);
  EXPECT_EQ(s->address, (std::vector<uint8_t>{192, 0, 2, 7}));
  EXPECT_EQ(up->last.IsEdns0()->name, ".");
  // The OPT record the wrapper adds advertises no UDP size of its own.
  EXPECT_EQ(dm::OptUDPSize(*up->last.IsEdns0()), 0);

  c = warpClientWithEdns0Subnet(up, {{"ecs", "2001:db8::/56"}, {"ecs-override", "true"}});
  ASSERT_TRUE(c->ExchangeContext(runtime::Background(), q).ok());
  s = subnetOf(up->last);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->family, 2);
  EXPECT_EQ(s->sourceNetmask, 56);
  // Only the bytes the prefix covers are sent: 56 bits take 7 of the 16 address bytes.
  EXPECT_EQ(s->address.size(), 7u);
  EXPECT_TRUE(dynamic_cast<clientWithEdns0Subnet&>(*c).EcsOverride());

  lines.clear();
  // An invalid prefix gives back the client itself, unwrapped, and logs one warning.
  EXPECT_EQ(warpClientWithEdns0Subnet(up, {{"ecs", "bad"}}), up);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, LogLevel::Warning);
  EXPECT_EQ(lines[0].second, "DNS [udp://192.0.2.53:53] config with invalid ecs: bad");
  EXPECT_EQ(warpClientWithEdns0Subnet(up, {{"ecs", ""}}), up);
  // A length of 33 is beyond the 32 bits of an IPv4 address, so this is refused as well.
  EXPECT_EQ(warpClientWithEdns0Subnet(up, {{"ecs", "192.0.2.0/33"}}), up);
  // The test's sink writes to the local lines vector, so the previous sink is put back before that
  // goes away.
  SetLogSink(old);
}

TEST(ClientSubnetTest, SetEdns0SubnetKeepsOrOverrides) {
  Prefix p24{*platform::net::IP::Parse("192.0.2.0"), 24};
  Prefix other{*platform::net::IP::Parse("198.51.100.0"), 24};

  Msg m = utilQuery("example.com.", dm::TypeA);
  setEdns0Subnet(m, p24, false);
  ASSERT_EQ(m.extra.size(), 1u);
  EXPECT_EQ(subnetOf(m)->address, (std::vector<uint8_t>{192, 0, 2}));
  // A mark on the existing option, which shows later whether an override edits it or replaces it.
  std::get<dm::EdnsSubnet>(std::get<dm::OPT>(m.extra[0].data).options[0]).sourceScope = 16;

  // Without override a subnet already in the query wins over the configured one.
  setEdns0Subnet(m, other, false);
  EXPECT_EQ(subnetOf(m)->address, (std::vector<uint8_t>{192, 0, 2}));
  setEdns0Subnet(m, other, true);
  EXPECT_EQ(subnetOf(m)->address, (std::vector<uint8_t>{198, 51, 100}));
  // The mark survived and there is still a single option, so the override changed the address in
  // place.
  EXPECT_EQ(subnetOf(m)->sourceScope, 16);
  EXPECT_EQ(std::get<dm::OPT>(m.extra[0].data).options.size(), 1u);

  // An OPT record followed by another additional record gets no second OPT.
  Msg n = utilQuery("example.com.", dm::TypeA);
  n.extra.push_back(dm::NewOPT(1232));
  n.extra.push_back(dm::NewA("x.", 1, {1, 2, 3, 4}));
  setEdns0Subnet(n, p24, false);
  ASSERT_EQ(n.extra.size(), 2u);
  EXPECT_NE(subnetOf(n), nullptr);
  // The subnet went into the existing OPT record, whose advertised size of 1232 is kept.
  EXPECT_EQ(dm::OptUDPSize(n.extra[0]), 1232);
  EXPECT_TRUE(n.Pack().ok());
}

TEST(BatchExchangeTest, AGoodAnswerBeatsAnEarlierServerFailure) {
  auto bad = std::make_shared<fakeClient>("bad", utilAnswering({}, dm::RcodeServerFailure));
  // The delay makes the failure arrive first, so the exchange has to keep waiting after it.
  auto good = std::make_shared<fakeClient>("good", utilAnswering({{192, 0, 2, 1}}, 0, 50ms));
  auto r = batchExchange(runtime::Background(), {bad, good}, utilQuery("example.com.", dm::TypeA));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.cacheable);
  ASSERT_EQ(r.msg.answer.size(), 1u);
}

TEST(BatchExchangeTest, AllFailing) {
  // e1 belongs to b and e2 to a. Since a stands first in the client list but fails last, the
  // expected text shows that time, not list order, decides which error is first.
  auto e1 = Error::New("first"), e2 = Error::New("second");
  // "a" fails only after b's failure has reached the batch, however late a
  // loaded machine runs b's attempt. The batch records a failure before it
  // lets go of the attempt, and with it of the attempt's hold on b: once b
  // has run and is held no more than before the batch, its failure counts.
  auto bRan = std::make_shared<std::atomic<bool>>(false);
  auto heldBefore = std::make_shared<std::atomic<long>>(0);
  auto b = std::make_shared<fakeClient>("b", [bRan, e1](const Context&, const Msg&) -> Result<Msg> {
    *bRan = true;
    return e1;
  });
  // The weak pointer lets a watch b's reference count without adding to it.
  auto a = std::make_shared<fakeClient>(
      "a", [bRan, heldBefore, bHeld = std::weak_ptr<fakeClient>(b), e2](const Context&, const Msg&) -> Result<Msg> {
        EXPECT_TRUE(platform::net::nettest::Eventually(
            [&] { return *bRan && bHeld.use_count() <= heldBefore->load(); }, "b's failure to reach the batch"));
        return e2;
      });
  const std::vector<ClientPtr> both{a, b};
  *heldBefore = b.use_count();
  auto r = batchExchange(runtime::Background(), both, utilQuery("example.com.", dm::TypeA));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "all DNS requests failed, first error: first");
  // Both checks hold because the sentinel and the first failure are joined as causes.
  EXPECT_TRUE(runtime::Is(r.err, ErrAllDNSRequestsFailed));
  EXPECT_TRUE(runtime::Is(r.err, e1));

  auto refused = batchExchange(runtime::Background(),
                               {std::make_shared<fakeClient>("r", utilAnswering({}, dm::RcodeRefused))},
                               utilQuery("example.com.", dm::TypeA));
  EXPECT_EQ(refused.err.Text(), "all DNS requests failed, first error: server failure: REFUSED");

  // With no clients there is no first error, so the sentinel comes back unchanged.
  auto none = batchExchange(runtime::Background(), {}, utilQuery("example.com.", dm::TypeA));
  EXPECT_EQ(none.err, ErrAllDNSRequestsFailed);
}

TEST(BatchExchangeTest, ResponseCodeClientAnswersAtOnce) {
  auto slow1 = std::make_shared<fakeClient>("s1", utilAnswering({{192, 0, 2, 1}}, 0, 10s));
  auto slow2 = std::make_shared<fakeClient>("s2", utilAnswering({{192, 0, 2, 2}}, 0, 10s));
  auto rc = newRCodeClient("refused");
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ((*rc)->Address(), "rcode://refused");
  auto start = runtime::Now();
  Msg q = utilQuery("example.com.", dm::TypeA);
  // The response-code client is last, so both slow exchanges are already running when it answers.
  auto r = batchExchange(runtime::Background(), {slow1, slow2, *rc}, q);
  // The slow upstreams need 10 seconds and the default timeout is 5, so a shorter run shows that
  // neither was waited for.
  EXPECT_LT(runtime::Now() - start, 5s);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.cacheable);
  // REFUSED is a proper answer here: it comes from the response-code client, not from an upstream
  // that failed.
  EXPECT_EQ(r.msg.hdr.rcode, dm::RcodeRefused);
  EXPECT_TRUE(r.msg.hdr.response);
  EXPECT_EQ(r.msg.question, q.question);

  auto bad = newRCodeClient("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "unsupported RCode type: nope");
}

Msg answerWithTTLs(std::vector<uint32_t> ttls) {
  Msg m = utilQuery("example.com.", dm::TypeA);
  m.hdr.response = true;
  uint8_t i = 1;
  for (auto t : ttls) m.answer.push_back(dm::NewA("example.com.", t, {192, 0, 2, i++}));
  // Every message carries an OPT record, which lets the tests see that the cache strips it and
  // setMsgTTL skips it.
  m.extra.push_back(dm::NewOPT(1232));
  return m;
}

TEST(CacheTest, StoresForTheSmallestTTLAndHandsOutCopies) {
  arcCache cache(16);
  // A time on a whole second, so the expiry can be compared without rounding.
  const ExpireTime now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  putMsgToCache(cache, "example.com.", dm::TypeA, dm::ClassINET, answerWithTTLs({300, 60}), now);
  auto got = getMsgFromCache(cache, "example.com.", dm::TypeA, dm::ClassINET);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->expires, now + 60s);
  EXPECT_EQ(got->msg.IsEdns0(), nullptr);  // OPT records are not cached
  // 20 seconds later the resolver rewrites the TTLs to what is left.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(got->expires - (now + 20s)).count();
  // 40 seconds are left of the 60. The smallest TTL drops by 20 to 40, and the other follows by
  // the same 20, from 300 to 280.
  updateMsgTTL(got->msg, static_cast<uint32_t>(left));
  EXPECT_EQ(got->msg.answer[0].ttl, 280u);
  EXPECT_EQ(got->msg.answer[1].ttl, 40u);
  // The copy is private: the cached message is unchanged.
  auto again = getMsgFromCache(cache, "example.com.", dm::TypeA, dm::ClassINET);
  EXPECT_EQ(again->msg.answer[1].ttl, 60u);
  // The key is case sensitive, as the question's name is.
  EXPECT_FALSE(getMsgFromCache(cache, "Example.com.", dm::TypeA, dm::ClassINET));
}

TEST(CacheTest, WhatIsNotStored) {
  arcCache cache(16);
  const ExpireTime now = std::chrono::system_clock::now();
  Msg nx = utilQuery("none.example.", dm::TypeA);
  nx.hdr.rcode = dm::RcodeNameError;
  putMsgToCache(cache, "none.example.", dm::TypeA, dm::ClassINET, nx, now);
  // The message has no records, so its smallest TTL is 0 and it is not stored.
  EXPECT_FALSE(getMsgFromCache(cache, "none.example.", dm::TypeA, dm::ClassINET));
  // The SOA in the authority section now supplies the lifetime of 900 seconds. Its data can stay
  // empty because only the TTL is read.
  nx.ns.push_back(RR{"example.", dm::TypeSOA, dm::ClassINET, 900, dm::Raw{}});
  putMsgToCache(cache, "none.example.", dm::TypeA, dm::ClassINET, nx, now);
  auto got = getMsgFromCache(cache, "none.example.", dm::TypeA, dm::ClassINET);
  ASSERT_TRUE(got);
  // The current time has a fraction of a second, which the cache drops from the expiry.
  EXPECT_EQ(got->expires, std::chrono::floor<std::chrono::seconds>(now + 900s));

  Msg txt = answerWithTTLs({300});
  putMsgToCache(cache, "_acme-challenge.example.com.", dm::TypeTXT, dm::ClassINET, txt, now);
  EXPECT_FALSE(getMsgFromCache(cache, "_acme-challenge.example.com.", dm::TypeTXT, dm::ClassINET));
  // The exclusion needs both the name prefix and type TXT; the same name with type A is stored.
  putMsgToCache(cache, "_acme-challenge.example.com.", dm::TypeA, dm::ClassINET, txt, now);
  EXPECT_TRUE(getMsgFromCache(cache, "_acme-challenge.example.com.", dm::TypeA, dm::ClassINET));

  Msg fail = utilQuery("f.example.", dm::TypeA);
  fail.hdr.rcode = dm::RcodeServerFailure;
  // Stored although it has no records, because SERVFAIL gets its fixed 5 seconds before the TTLs
  // are looked at.
  putMsgToCache(cache, "f.example.", dm::TypeA, dm::ClassINET, fail, now);
  got = getMsgFromCache(cache, "f.example.", dm::TypeA, dm::ClassINET);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->expires, std::chrono::floor<std::chrono::seconds>(now + 5s));
}

TEST(TTLTest, UpdateAndSet) {
  auto ttls = [](const std::vector<RR>& rrs) {
    std::vector<uint32_t> out;
    for (const auto& rr : rrs) out.push_back(rr.ttl);
    return out;
  };
  Msg m = answerWithTTLs({5, 9});
  // The smallest TTL is 5, so both drop by 5: 5 would reach 0 and is held at 1, and 9 becomes 4.
  updateTTL(m.answer, 0);
  EXPECT_EQ(ttls(m.answer), (std::vector<uint32_t>{1, 4}));
  m = answerWithTTLs({100, 300});
  // The drop is 100 - 30 = 70, which takes 300 to 230.
  updateTTL(m.answer, 30);
  EXPECT_EQ(ttls(m.answer), (std::vector<uint32_t>{30, 230}));
  updateTTL(m.answer, 1000);  // never raises
  EXPECT_EQ(ttls(m.answer), (std::vector<uint32_t>{30, 230}));
  m.extra[0].ttl = 0x8000;
  setMsgTTL(m, 1);
  EXPECT_EQ(ttls(m.answer), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(m.extra[0].ttl, 0x8000u);  // OPT flags untouched
  EXPECT_EQ(minimalTTL(std::vector<RR>{}), 0u);
}

TEST(AnswerTextTest, AddressesAndHTTPSInfo) {
  Msg m = answerWithTTLs({60, 60});
  // The CNAME has no address, so four records give three addresses.
  m.answer.insert(m.answer.begin(), dm::NewCNAME("example.com.", 60, "x."));
  m.answer.push_back(
      dm::NewAAAA("example.com.", 60, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 3}));
  auto ips = msgToIP(m);
  ASSERT_EQ(ips.size(), 3u);
  EXPECT_TRUE(ips[2].Is4());
  EXPECT_EQ(msgToLogString(answerWithTTLs({1, 1})), "[192.0.2.1 192.0.2.2] A");

  Msg h = utilQuery("example.com.", dm::TypeHTTPS);
  h.answer.push_back(RR{"example.com.", dm::TypeHTTPS, dm::ClassINET, 60,
                        dm::SVCB{1, ".", {dm::SvcAlpn{{"h3", "h2"}}, dm::SvcIPv4Hint{{{192, 0, 2, 1}}}}}});
  h.answer.push_back(RR{"example.com.", dm::TypeHTTPS, dm::ClassINET, 60,
                        dm::SVCB{2, ".", {dm::SvcAlpn{{"http/1.1"}}, dm::SvcIPv6Hint{{{}}}}}});
  // The protocol list comes from the first record alone, so http/1.1 is absent, while the address
  // hints of both records are reported.
  EXPECT_EQ(msgToHTTPSRRInfo(h), "alpn:h3,h2;ipv4hint;ipv6hint");
  EXPECT_EQ(msgToLogString(h), "[alpn:h3,h2;ipv4hint;ipv6hint] HTTPS");

  // An ECH list: the first configuration's public name.
  std::vector<uint8_t> cfg = {0xfe, 0x0d, 0, 17, 1, 0, 0x20, 0,   1,   0xAA, 0, 4,
                              0,    1,    0, 1,  0, 4, 'p',  'u', 'b', '.',  0, 0};
  // The length field leaves out the four bytes of version and length before it: 24 bytes in total
  // give 20, replacing the 17 written above.
  cfg[3] = static_cast<uint8_t>(cfg.size() - 4);
  // The list starts with a two-byte length of what follows; the high byte is 0 because the
  // configuration is short.
  std::vector<uint8_t> list = {0, static_cast<uint8_t>(cfg.size())};
  list.insert(list.end(), cfg.begin(), cfg.end());
  Msg e = utilQuery("example.com.", dm::TypeHTTPS);
  // The first ECH value does not parse and must be passed over, so that the name comes from the
  // second.
  e.answer.push_back(RR{"example.com.", dm::TypeHTTPS, dm::ClassINET, 60,
                        dm::SVCB{1, ".", {dm::SvcECH{{1, 2, 3}}, dm::SvcECH{list}}}});
  EXPECT_EQ(msgToHTTPSRRInfo(e), "pn:pub.");
  EXPECT_EQ(msgToHTTPSRRInfo(utilQuery("example.com.", dm::TypeHTTPS)), "");
}

}  // namespace
}  // namespace zantor::dns
