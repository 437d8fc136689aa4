/*
 * Checks the resolution front, the hosts table and the IP4P conversion against stub resolvers held
 * in memory. The fixture installs one stub as the system resolver, and a test passes a second when
 * it must tell the two apart by their addresses or by the last operation recorded. The front keeps
 * its switches and slots package-wide, so the fixture puts them back after each test.
 */
#include "component/resolver/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zantor::component::resolver {
namespace {

IP ip(const char* s) {
  return *IP::Parse(s);
}

std::vector<std::string> texts(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  for (const IP& i : ips) out.push_back(i.String());
  return out;
}

// Answers every name with fixed lists and records which operation ran.
class StubResolver : public Resolver {
 public:
  StubResolver(std::vector<IP> v4, std::vector<IP> v6, bool usable = true)
      : v4_(std::move(v4)), v6_(std::move(v6)), usable_(usable) {}
  void ClearCache() override {}
  Result<Bytes> ExchangeContext(const Context&, std::span<const uint8_t>) override { return Bytes{}; }
  // True means usable here, as the interface says, so a stub built with false is passed over.
  bool Invalid() const override { return usable_; }
  Result<std::vector<IP>> LookupIP(const Context&, const std::string&) override {
    last = "LookupIP";
    // IPv4 first, then IPv6, in one list; a caller that wants one family has to sort it out of
    // this mix.
    auto all = v4_;
    all.insert(all.end(), v6_.begin(), v6_.end());
    return all;
  }
  Result<std::vector<IP>> LookupIPv4(const Context&, const std::string&) override {
    last = "LookupIPv4";
    return v4_;
  }
  Result<std::vector<IP>> LookupIPv6(const Context&, const std::string&) override {
    last = "LookupIPv6";
    return v6_;
  }
  void ResetConnection() override {}
  Result<Bytes> ResolveECH(const Context&, const std::string&) override { return Bytes{1, 2, 3}; }
  // Stays empty until a look-up runs, which lets a test show that a stub was never asked.
  // ResolveECH and ExchangeContext leave it alone.
  std::string last;

 private:
  std::vector<IP> v4_, v6_;
  bool usable_;
};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system_ = std::make_shared<StubResolver>(std::vector<IP>{ip("10.0.0.1"), ip("10.0.0.2")},
                                             std::vector<IP>{ip("2001:db8::1")});
    SetSystemResolver(system_);
  }
  // These settings outlive the test object, so a value left behind would change the tests that run
  // next in the same process. True is the starting value of the IPv6 switch and means IPv6 is off.
  void TearDown() override {
    SetSystemResolver(nullptr);
    SetDisableIPv6(true);
    SetEnableIP4P(false);
    SetDefaultHosts(Hosts());
  }
  std::shared_ptr<StubResolver> system_;
  Context ctx_;
};

TEST_F(ResolverTest, IPv6OffGivesIPv4Only) {
  auto names = LookupIPWithResolver(ctx_, "example.com", nullptr);
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(texts(*names), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(system_->last, "LookupIPv4");

  struct Case {
    const char* host;
    const char* want;  // an address, or an error text
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2001:db8::1", "ip version error"},
  };
  for (const auto& c : cases) {
    auto r = LookupIPWithResolver(ctx_, c.host, nullptr);
    EXPECT_EQ(r ? r->at(0).String() : r.error().Text(), c.want) << c.host;
  }
  // The switch wins over the form of the host: a name, an IPv6 literal and an IPv4 literal get the
  // same error.
  for (const char* host : {"example.com", "2001:db8::1", "10.0.0.1"}) {
    EXPECT_TRUE(Is(LookupIPv6WithResolver(ctx_, host, nullptr).error(), ErrIPv6Disabled)) << host;
  }
}

TEST_F(ResolverTest, PassedResolverOnlyWhenUsable) {
  auto unusable = std::make_shared<StubResolver>(std::vector<IP>{ip("10.9.9.9")}, std::vector<IP>{}, false);
  auto r = LookupIPWithResolver(ctx_, "example.com", unusable);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);  // the system resolver answered
  EXPECT_EQ(unusable->last, "");

  auto usable = std::make_shared<StubResolver>(std::vector<IP>{ip("10.9.9.9")}, std::vector<IP>{});
  r = LookupIPWithResolver(ctx_, "example.com", usable);
  ASSERT_TRUE(r);
  EXPECT_EQ(texts(*r), std::vector<std::string>{"10.9.9.9"});
  EXPECT_EQ(usable->last, "LookupIPv4");  // IPv4 only while IPv6 is off

  auto ech = ResolveECHWithResolver(ctx_, "example.com", usable);
  ASSERT_TRUE(ech);
  EXPECT_EQ(ech->size(), 3u);
}

TEST_F(ResolverTest, ResolveFormsPickByFamily) {
  SetDisableIPv6(false);
  auto mixed = std::make_shared<StubResolver>(std::vector<IP>{ip("10.0.0.7")},
                                              std::vector<IP>{ip("2001:db8::a"), ip("2001:db8::b")});
  for (int i = 0; i < 20; ++i) {
    auto one = ResolveIPWithResolver(ctx_, "example.com", mixed);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->String(), "10.0.0.7");
    auto six = ResolveIPPrefer6WithResolver(ctx_, "example.com", mixed);
    ASSERT_TRUE(six);
    EXPECT_TRUE(six->String() == "2001:db8::a" || six->String() == "2001:db8::b") << six->String();
  }
  // A look-up that succeeds with no addresses must still end as an error. The host is appended to
  // the text, yet Is keeps matching ErrIPNotFound.
  auto empty = std::make_shared<StubResolver>(std::vector<IP>{}, std::vector<IP>{});
  auto none = ResolveIPv4WithResolver(ctx_, "nothing.example", empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "couldn't find ip: nothing.example");
  EXPECT_TRUE(Is(none.error(), ErrIPNotFound));
}

TEST_F(ResolverTest, NoSystemResolverIsAnError) {
  SetSystemResolver(nullptr);
  EXPECT_TRUE(Is(LookupIPWithResolver(ctx_, "example.com", nullptr).error(), ErrNoSystemResolver));
}

TEST_F(ResolverTest, HostsTableComesFirst) {
  auto t = std::make_shared<trie::DomainTrie<HostValue>>();
  ASSERT_FALSE(t->Insert("both.example", *NewHostValue({"10.1.1.1", "2001:db8::5"})));
  ASSERT_FALSE(t->Insert("six.example", *NewHostValue({"2001:db8::6"})));
  SetDefaultHosts(Hosts(t));
  auto all = LookupIPWithResolver(ctx_, "both.example", nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(texts(*all), (std::vector<std::string>{"10.1.1.1", "2001:db8::5"}));  // unfiltered
  auto v4 = LookupIPv4WithResolver(ctx_, "both.example", nullptr);
  ASSERT_TRUE(v4);
  EXPECT_EQ(texts(*v4), std::vector<std::string>{"10.1.1.1"});
  // An entry without IPv4 addresses falls through to the system resolver.
  v4 = LookupIPv4WithResolver(ctx_, "six.example", nullptr);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->size(), 2u);
}

TEST(HostValue, IsADottedDomainOrOnlyIPs) {
  struct Case {
    // A single text that is no IP must be a dotted domain, and its outer dots are trimmed. With
    // two texts each must parse as an IP, so a.b fails there with the parse error.
    std::vector<std::string> in;
    const char* want;  // "domain:<d>", "ips:<a,b>" or an error text
  } cases[] = {
      {{"a.b"}, "domain:a.b"},
      {{".a.b."}, "domain:a.b"},
      {{"single"}, "invalid domain"},
      {{}, "value is empty"},
      {{"1.2.3.4"}, "ips:1.2.3.4"},
      {{"::ffff:1.2.3.4", "2001:db8::1"}, "ips:1.2.3.4,2001:db8::1"},
      {{"1.2.3.4", "a.b"}, "ParseAddr(\"a.b\"): unable to parse IP"},
  };
  for (const auto& c : cases) {
    auto v = NewHostValue(c.in);
    std::string got;
    if (!v) {
      got = v.error().Text();
    } else if (v->IsDomain) {
      got = "domain:" + v->Domain;
    } else {
      got = "ips:";
      for (size_t i = 0; i < v->IPs.size(); ++i) got += (i ? "," : "") + v->IPs[i].String();
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_TRUE(Is(NewHostValueByDomain("a.b")->RandIP().error(), ErrValueTypeError));
  EXPECT_EQ(NewHostValue({"1.2.3.4"})->RandIP()->String(), "1.2.3.4");
}

TEST(Hosts, FollowsDomainsWithAHopLimit) {
  auto t = std::make_shared<trie::DomainTrie<HostValue>>();
  // Returns void because ASSERT_FALSE needs that; a failed assertion leaves put, not the whole
  // test.
  auto put = [&](const char* name, std::vector<std::string> v) {
    ASSERT_FALSE(t->Insert(name, *NewHostValue(v)));
  };
  put("a.x", {"b.x"});
  put("b.x", {"1.2.3.4"});
  put("c.x", {"missing.x"});
  put("loop1.x", {"loop2.x"});
  put("loop2.x", {"loop1.x"});
  // A chain of exactly eight hops still resolves; one more does not.
  for (int i = 0; i < 9; ++i)
    put(("h" + std::to_string(i) + ".x").c_str(), {"h" + std::to_string(i + 1) + ".x"});
  put("h9.x", {"5.6.7.8"});
  Hosts h(t);

  auto [ab, found] = h.Search("a.x", false);
  ASSERT_TRUE(found);
  EXPECT_EQ(ab.IPs.at(0).String(), "1.2.3.4");
  EXPECT_FALSE(h.Search("c.x", false).second);
  // With true the search gives the entry's own domain and does not follow it: a.x yields b.x, not
  // 1.2.3.4.
  auto [asDomain, foundDomain] = h.Search("a.x", true);
  ASSERT_TRUE(foundDomain);
  EXPECT_EQ(asDomain.Domain, "b.x");
  EXPECT_FALSE(h.Search("b.x", true).second);  // an address entry, asked for a domain
  // The two names point at each other and never reach an address, so the search has to give up
  // rather than spin.
  EXPECT_FALSE(h.Search("loop1.x", false).second);
  EXPECT_TRUE(h.Search("h1.x", false).second);   // h1 -> ... -> h9: eight hops
  EXPECT_FALSE(h.Search("h0.x", false).second);  // nine hops
  EXPECT_FALSE(h.Search("none.x", false).second);
}

TEST(IP4P, ConvertsOnlyWhenOn) {
  // Bytes 10 and 11 are 1f90, which is port 8080; bytes 12 to 15 are c0 a8 01 01, which is
  // 192.168.1.1.
  IP in = ip("2001:0:0:0:0:1f90:c0a8:101");
  auto [same, samePort] = LookupIP4P(in, "443");
  EXPECT_EQ(same, in);
  EXPECT_EQ(samePort, "443");
  SetEnableIP4P(true);
  auto [v4, port] = LookupIP4P(in, "443");
  EXPECT_EQ(v4.String(), "192.168.1.1");
  EXPECT_EQ(port, "8080");
  // The second group is db8, not 0, so this address lies outside 2001::/32 and comes back
  // unchanged with its port, even with the switch on.
  auto [other, otherPort] = LookupIP4P(ip("2001:db8::1"), "443");
  EXPECT_EQ(other.String(), "2001:db8::1");
  EXPECT_EQ(otherPort, "443");
  SetEnableIP4P(false);
}

}  // namespace
}  // namespace zantor::component::resolver
