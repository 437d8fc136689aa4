/*
 * Exercises the per-source user cache, policy building, password hashing, key discovery and the
 * session quota check. Cache cases run on a tick the test sets by hand, so ages are exact and
 * nothing sleeps, and the stats counters show why a record was replaced, not just that it was.
 * Discovery cases encrypt real first bytes and pass them to a Registry. Their order matters: a
 * successful Discover fills an Authentication, recording that one puts the user in the cache, and
 * only then can later searches report a cache origin.
 */
#include "protocol/mieru/protocol/registry.h"

#include <gtest/gtest.h>

#include "protocol/mieru/protocol/session.h"

namespace zantor::protocol::mieru::protocol {
namespace {

// Builds the same form as an IPv4 client's key, with n big-endian in the last four bytes: 1 gives
// ::ffff:0.0.0.1. Different n always give different keys, which the bucket search below relies on.
std::array<uint8_t, 16> registrySourceKey(uint32_t n) {
  std::array<uint8_t, 16> k{};
  k[10] = k[11] = 0xFF;
  k[12] = static_cast<uint8_t>(n >> 24);
  k[13] = static_cast<uint8_t>(n >> 16);
  k[14] = static_cast<uint8_t>(n >> 8);
  k[15] = static_cast<uint8_t>(n);
  return k;
}

// The clock lambda keeps this fixture's address, so a fixture must stay where it was built. tick
// and stats are declared before cache because the cache is constructed with a pointer to one and a
// clock reading the other.
struct registryCacheFixture {
  uint32_t tick = 1000;
  sourceUserCacheStats stats;
  sourceUserCache cache{&stats, [this] { return tick; }};
};

// The source-user cache on its own clock: expiry at 600 s, slot and way
// replacement, and what each step counts.
TEST(MieruRegistry, SourceUserCacheCases) {
  {
    SCOPED_TRACE("599 s still yields the user, 600 s is a miss");
    registryCacheFixture f;
    f.cache.record(7, registrySourceKey(1));
    // Recorded at 1000, looked up at 1599: an age of 599 is not above the limit. One tick later
    // the age is 600 and the record is gone, which also shows that a lookup does not renew it.
    f.tick += 599;
    EXPECT_EQ(f.cache.lookup(registrySourceKey(1)), std::vector<uint32_t>{7});
    f.tick += 1;
    EXPECT_TRUE(f.cache.lookup(registrySourceKey(1)).empty());
    EXPECT_EQ(f.stats.get(sourceUserCacheStats::sourceHits), 1u);
    EXPECT_EQ(f.stats.get(sourceUserCacheStats::sourceMisses), 1u);
  }
  {
    SCOPED_TRACE("the 17th user replaces the oldest record");
    registryCacheFixture f;
    // Users 1 to 16 get ticks 1000 to 1015 and fill every slot. User 17 comes at 1016, when user 1
    // is only 16 ticks old, so the replacement must count as an eviction and not an expiry.
    for (uint32_t u = 1; u <= 16; u++, f.tick++) f.cache.record(u, registrySourceKey(1));
    f.cache.record(17, registrySourceKey(1));
    auto got = f.cache.lookup(registrySourceKey(1));
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got.front(), 17u);  // most recent first
    EXPECT_EQ(got.back(), 2u);
    EXPECT_EQ(std::count(got.begin(), got.end(), 1u), 0);
    EXPECT_EQ(f.stats.get(sourceUserCacheStats::evictions), 1u);
  }
  {
    SCOPED_TRACE("the 17th user takes an expired slot, counted as an expiry");
    registryCacheFixture f;
    f.tick = 5;
    f.cache.record(1, registrySourceKey(1));
    f.tick = 20;
    for (uint32_t u = 2; u <= 16; u++) f.cache.record(u, registrySourceKey(1));
    // The ages are 615 - 5 = 610, past the limit of 599, and 615 - 20 = 595, still within it.
    f.tick = 615;  // user 1's record (tick 5) is expired, the others (20) are not
    f.cache.record(17, registrySourceKey(1));
    auto got = f.cache.lookup(registrySourceKey(1));
    EXPECT_EQ(got.size(), 16u);
    EXPECT_EQ(std::count(got.begin(), got.end(), 1u), 0);
    EXPECT_EQ(got.front(), 17u);
    EXPECT_EQ(f.stats.get(sourceUserCacheStats::expiries), 1u);
    EXPECT_EQ(f.stats.get(sourceUserCacheStats::evictions), 0u);
  }
  {
    SCOPED_TRACE("recording the same user twice in one second counts nothing the second time");
    registryCacheFixture f;
    f.cache.record(3, registrySourceKey(9));
    // Compared with a snapshot, so the case does not depend on how many insertions the first
    // record counts.
    const uint64_t inserted = f.stats.get(sourceUserCacheStats::insertions);
    f.cache.record(3, registrySourceKey(9));
    EXPECT_EQ(f.stats.get(sourceUserCacheStats::insertions), inserted);
    EXPECT_EQ(f.stats.get(sourceUserCacheStats::evictions) + f.stats.get(sourceUserCacheStats::expiries), 0u);
  }
}

TEST(MieruRegistry, FifthSourceInABucket) {
  // Five sources of one bucket (the hash key is the process's own).
  std::vector<uint32_t> same;
  // Colliding sources cannot be hard-coded because the hash key changes with each process, so they
  // are searched for. With 4096 buckets about one n in 4096 matches, and five turn up long before
  // the bound. n = 1 matches itself, so same[0] is 1.
  const size_t bucket = sourceUserCacheBucketIndex(registrySourceKey(1));
  for (uint32_t n = 1; same.size() < 5 && n < 10'000'000; n++)
    if (sourceUserCacheBucketIndex(registrySourceKey(n)) == bucket) same.push_back(n);
  ASSERT_EQ(same.size(), 5u);
  {
    SCOPED_TRACE("no expired entry: the least recently active goes");
    registryCacheFixture f;
    // The four sources get ticks 1000 to 1003 and fill the bucket's four ways. Recording same[0]
    // again at 1005 leaves same[1], at 1001, as the oldest.
    for (size_t i = 0; i < 4; i++, f.tick++) f.cache.record(1, registrySourceKey(same[i]));
    f.tick++;
    f.cache.record(1, registrySourceKey(same[0]));  // same[1] is now the least recently active
    f.cache.record(2, registrySourceKey(same[4]));
    EXPECT_TRUE(f.cache.lookup(registrySourceKey(same[1])).empty());
    for (size_t i : {0, 2, 3}) EXPECT_FALSE(f.cache.lookup(registrySourceKey(same[i])).empty()) << i;
    EXPECT_EQ(f.cache.lookup(registrySourceKey(same[4])), std::vector<uint32_t>{2});
    EXPECT_EQ(f.stats.get(sourceUserCacheStats::evictions), 1u);
    EXPECT_EQ(f.stats.get(sourceUserCacheStats::expiries), 0u);
  }
  {
    SCOPED_TRACE("an expired entry goes first, even when it is not the least recently active");
    registryCacheFixture f;
    f.tick = 100;
    f.cache.record(1, registrySourceKey(same[0]));
    // The clock is set back on purpose: same[1] lands in a later way than same[0] but with an
    // older tick, so way order and age order disagree.
    f.tick = 50;
    f.cache.record(1, registrySourceKey(same[1]));
    f.tick = 790;
    f.cache.record(1, registrySourceKey(same[2]));
    f.cache.record(1, registrySourceKey(same[3]));
    f.tick = 800;  // same[0] (100) and same[1] (50) are expired; same[0]'s way comes first
    f.cache.record(2, registrySourceKey(same[4]));
    // One expiry in total also shows that same[2] and same[3] took empty ways, although the first
    // two were already 690 and 740 ticks old. Looking up same[0] or same[1] would prove nothing,
    // as both miss by age whichever was replaced.
    EXPECT_EQ(f.stats.get(sourceUserCacheStats::expiries), 1u);
    EXPECT_EQ(f.stats.get(sourceUserCacheStats::evictions), 0u);
    for (size_t i : {2, 3}) EXPECT_FALSE(f.cache.lookup(registrySourceKey(same[i])).empty()) << i;
    EXPECT_EQ(f.cache.lookup(registrySourceKey(same[4])), std::vector<uint32_t>{2});
  }
}

TEST(MieruRegistry, SourcesPoliciesAndHashes) {
  // The two addresses differ in transport, port and written form. Their keys must still be equal,
  // or a client coming back from another port would lose its cached users.
  const auto v4 = SourceFromAddr(net::Addr::Tcp(*net::AddrPort::Parse("1.2.3.4:80")));
  const auto mapped = SourceFromAddr(net::Addr::Udp(*net::AddrPort::Parse("[::ffff:1.2.3.4]:9")));
  EXPECT_TRUE(v4.valid);
  EXPECT_EQ(v4.key, mapped.key);
  EXPECT_FALSE(SourceFromAddr(net::Addr::Named("pipe", "x")).valid);
  EXPECT_FALSE(SourceFromAddr(net::Addr{}).valid);

  EXPECT_FALSE(BuildPolicies({}).has_value());
  appctl::User named, nameless;
  named.name = "alice";
  named.quotas = {appctl::Quota{std::nullopt, 5}};
  // The nameless user is dropped although its map key is "x": the name inside the user decides.
  // Alice's unset days must come out as 0.
  auto p = BuildPolicies({{"alice", named}, {"x", nameless}});
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ(p->at("alice").quotas.at(0).days, 0);
  EXPECT_EQ(p->at("alice").quotas.at(0).megabytes, 5);

  appctl::User u;
  u.name = "bob";
  u.password = "pw";
  auto h = HashedUserPassword(u);
  ASSERT_TRUE(h.ok());
  // The password is still set, so this failure shows that a hashedPassword takes precedence and
  // that bad hex is an error, with no fallback to the password.
  u.hashedPassword = "zz";
  EXPECT_FALSE(HashedUserPassword(u).ok());
}

// The first 72 bytes of a connection whose key is user's, with the nonce
// hint of hintUser.
Bytes registryFirstBytes(const std::string& user, const std::string& password, const std::string& hintUser) {
  // The key comes from user and password but the hint from hintUser, so a case can make them
  // disagree: bob's key with the hint "carol" opens for bob while pointing at somebody else.
  appctl::User u;
  u.name = user;
  u.password = password;
  auto key = HashedUserPassword(u);
  auto c = cipher::BlockCipherFromPassword(*key, false);
  (*c)->SetBlockContext(cipher::BlockContext{hintUser});
  Bytes meta(32, 0);
  meta[0] = 2;
  Bytes out(72);
  auto n = (*c)->Encrypt(out, meta);
  EXPECT_TRUE(n.ok());
  return out;
}

TEST(MieruRegistry, DiscoveryOrderAndHintMandatory) {
  Registry r;
  appctl::User alice, bob;
  alice.name = "alice";
  alice.password = "a";
  bob.name = "bob";
  bob.password = "b";
  ASSERT_FALSE(r.SetUsers({alice, bob}));
  const Source src = SourceFromAddr(net::Addr::Tcp(*net::AddrPort::Parse("10.0.0.1:1")));
  Authentication auth;

  struct Case {
    const char* name;
    std::string user, hintUser;
    bool hintMandatory;
    matchOrigin want;  // none: refused
  } cases[] = {
      {"hint matches", "bob", "bob", false, matchOrigin::hint},
      {"hint of another name", "bob", "carol", false, matchOrigin::other},
      {"hint of another name, hint mandatory", "bob", "carol", true, matchOrigin::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.SetHintMandatory(c.hintMandatory);
    Authentication a;
    // Source{} is not valid and nothing has been recorded yet, so the origin can only come from
    // the hint or from the search over everybody.
    auto got = r.Discover(registryFirstBytes(c.user, c.user == "bob" ? "b" : "a", c.hintUser), true, Source{}, a);
    if (c.want == matchOrigin::none) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), "cipher.TryDecrypt() failed for all users");
      EXPECT_FALSE(a.Valid());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(a.origin, c.want);
    // Ids follow the list order from 1, so bob, the second user, is 2. 0 stands for no user, and
    // Valid() refuses it.
    EXPECT_EQ(a.userID, 2u);
    EXPECT_EQ(got->cipher->BlockContext().UserName, "bob");
    EXPECT_EQ(got->metadata.size(), 32u);
  }

  // Once recorded for its source, bob is a cache candidate; with the hint
  // mandatory, even the cache does not get a non-matching user tried.
  r.SetHintMandatory(false);
  auto first = r.Discover(registryFirstBytes("bob", "b", "bob"), true, src, auth);
  ASSERT_TRUE(first.ok());
  auth.recordAuthenticated();
  EXPECT_FALSE(auth.Valid());  // records once
  Authentication again;
  ASSERT_TRUE(r.Discover(registryFirstBytes("bob", "b", "bob"), true, src, again).ok());
  EXPECT_EQ(again.origin, matchOrigin::cacheHint);
  // Bob is still found through his source, but the hint names carol, so the origin changes from
  // cacheHint to cacheOther.
  ASSERT_TRUE(r.Discover(registryFirstBytes("bob", "b", "carol"), true, src, again).ok());
  EXPECT_EQ(again.origin, matchOrigin::cacheOther);
  r.SetHintMandatory(true);
  EXPECT_FALSE(r.Discover(registryFirstBytes("bob", "b", "carol"), true, src, again).ok());

  struct Bad {
    Bytes data;
    std::string want;
  } bad[] = {{Bytes(23), "encrypted metadata is shorter than nonce"},
             {Bytes(72), "cipher.TryDecrypt() failed for all users"}};
  // The hint is still mandatory here. 23 bytes stop at the length check, while 72 zero bytes pass
  // it and match no user.
  for (auto& b : bad) EXPECT_EQ(r.Discover(b.data, true, src, again).error().Text(), b.want);
  Registry empty;
  EXPECT_EQ(empty.Discover(Bytes(72), true, src, again).error().Text(), "no server user found");
}

// A server session's quota check: a user over quota is refused, and so is
// one whose usage cannot be measured.
TEST(MieruRegistry, QuotaCheckFailsClosed) {
  const std::string user = "quota-user-" + std::to_string(::getpid());
  // Usage is found through the metric group carrying the user's name, so this name must equal the
  // checked one. Nothing is registered for "ghost", which makes its usage unmeasurable.
  auto up = metrics::RegisterCounter("user - " + user, "UploadBytes", true);
  metrics::RegisterCounter("user - " + user, "DownloadBytes", true);
  up->Add(3 * 1048576);
  struct Case {
    const char* name;
    std::optional<Policy> policy;
    std::string checkedUser;
    bool ok;
    bool err;
  } cases[] = {
      {"no policy", std::nullopt, user, false, true},
      {"policy of another user", Policy{"other", {}}, user, false, true},
      {"no quotas", Policy{user, {}}, user, true, false},
      {"under quota", Policy{user, {appctl::Quota{1, 3}}}, user, true, false},
      {"quota used up", Policy{user, {appctl::Quota{1, 2}}}, user, false, false},
      {"no metrics for the user", Policy{"ghost", {appctl::Quota{1, 2}}}, "ghost", false, true},
  };
  // With 3 MiB uploaded, a quota of 3 still passes and a quota of 2 refuses. Being over quota is a
  // plain refusal without an error; an error means that the check could not be decided, and ok is
  // false then too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Session::NewSession(1, false, 1400, nullptr);
    if (c.policy) s->setServerUserPolicies(std::make_shared<const Policy>(*c.policy));
    auto [ok, err] = s->checkQuota(c.checkedUser);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(static_cast<bool>(err), c.err) << err.Text();
  }
}

}  // namespace
}  // namespace zantor::protocol::mieru::protocol
