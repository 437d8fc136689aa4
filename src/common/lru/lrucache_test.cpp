#include "common/lru/lrucache.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zantor::common::lru {
namespace {

using namespace std::chrono_literals;
using Cache = LruCache<std::string, int>;

// Reads a script of steps against one cache and returns what it observed:
//   "s k v"   SetWithExpire(k, v, now + maxAge or the epoch)
//   "o k v"   GetOrStore(k, -> v): "o k=v" for a hit, "o k+v" for a build
//   "g k"     Get(k): "k=v" or "k-"
//   "d k"     Delete(k)
//   "t n"     advance the clock by n seconds
//   "c"       Clear()
struct Script {
  int64_t now = 1'700'000'000;
  int64_t maxAge = 0;
  std::vector<std::string> evicted;

  std::string run(Cache& c, const std::string& steps) {
    std::istringstream in(steps);
    std::string op, out;
    auto say = [&](const std::string& s) { out += (out.empty() ? "" : " ") + s; };
    while (in >> op) {
      std::string k;
      int v = 0;
      if (op == "s") {
        in >> k >> v;
        c.SetWithExpire(k, v, Cache::TimePoint(std::chrono::seconds(maxAge > 0 ? now + maxAge : 0)));
      } else if (op == "o") {
        in >> k >> v;
        auto [got, loaded] = c.GetOrStore(k, [v] { return v; });
        say("o" + k + (loaded ? "=" : "+") + std::to_string(got));
      } else if (op == "g") {
        in >> k;
        auto [got, ok] = c.Get(k);
        say(k + (ok ? "=" + std::to_string(got) : "-"));
      } else if (op == "d") {
        in >> k;
        c.Delete(k);
      } else if (op == "t") {
        in >> v;
        now += v;
      } else if (op == "c") {
        c.Clear();
      }
    }
    return out;
  }
};

TEST(LruCache, EvictsTheLeastRecentAndTheExpired) {
  struct Case {
    const char* name;
    int maxSize;
    int64_t maxAge;
    bool updateAgeOnGet;
    const char* steps;
    const char* want;
    const char* wantEvicted;
  };
  const std::vector<Case> cases = {
      {"size 2 keeps the last two", 2, 0, false, "s a 1 s b 2 s c 3 g a g b g c", "a- b=2 c=3", "a"},
      {"a read makes an entry recent", 2, 0, false, "s a 1 s b 2 g a s c 3 g a g b g c", "a=1 a=1 b- c=3",
       "b"},
      {"storing again moves to the back, evicts nothing", 2, 0, false, "s a 1 s b 2 s a 9 s c 3 g a g b g c",
       "a=9 b- c=3", "b"},
      {"size 0 never evicts by size", 0, 0, false, "s a 1 s b 2 s c 3 s d 4 g a g d", "a=1 d=4", ""},
      {"delete reports the entry", 0, 0, false, "s a 1 d a d a g a", "a-", "a"},
      {"clear reports nothing", 2, 0, false, "s a 1 s b 2 c g a g b s c 3 g c", "a- b- c=3", ""},
      {"age 10 renewed on every read", 0, 10, true, "o k 1 t 5 g k t 5 g k t 5 g k t 9 g k",
       "ok+1 k=1 k=1 k=1 k=1", ""},
      {"age 10 untouched for 10 seconds", 0, 10, true, "o k 1 t 10 g k o k 2 g k", "ok+1 k- ok+2 k=2", "k"},
      {"age without renewal counts from the store", 0, 10, false, "o k 1 t 5 g k t 5 g k", "ok+1 k=1 k-",
       "k"},
      {"expired fronts are swept by a store", 0, 10, false, "s a 1 s b 2 t 10 s c 3", "", "a b"},
      {"sweep stops at the first live entry", 0, 10, false, "s a 1 t 5 s b 2 t 2 g a t 3 s c 3 g b",
       "a=1 b=2", ""},
  };
  for (const Case& c : cases) {
    Script s;
    s.maxAge = c.maxAge;
    auto clock = WithClock([&s] { return s.now; });
    auto evict = WithEvict([&s](const std::string& k, int) { s.evicted.push_back(k); });
    auto cache = c.updateAgeOnGet
                     ? New<std::string, int>(WithSize(c.maxSize), WithAge(c.maxAge), WithUpdateAgeOnGet(),
                                             clock, evict)
                     : New<std::string, int>(WithSize(c.maxSize), WithAge(c.maxAge), clock, evict);
    EXPECT_EQ(s.run(*cache, c.steps), c.want) << c.name;
    std::string evicted;
    for (auto& k : s.evicted) evicted += (evicted.empty() ? "" : " ") + k;
    EXPECT_EQ(evicted, c.wantEvicted) << c.name;
  }
}

TEST(LruCache, ExplicitExpiries) {
  int64_t now = 1'700'000'000;
  auto at = [](int64_t s) { return Cache::TimePoint(std::chrono::seconds(s)); };

  // Stale return: nothing is removed for age, and the past expiry is
  // reported, as the DNS cache needs it.
  auto stale =
      New<std::string, int>(WithSize(4096), WithStale(true), WithAge(10), WithClock([&now] { return now; }));
  stale->SetWithExpire("q", 5, at(now - 30));
  auto [v, exp, found] = stale->GetWithExpire("q");
  EXPECT_TRUE(found);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(exp, at(now - 30));

  // With an age set, an expiry equal to the current second counts as expired.
  auto aged = New<std::string, int>(WithAge(10), WithClock([&now] { return now; }));
  aged->SetWithExpire("now", 1, at(now));
  aged->SetWithExpire("later", 2, at(now + 1));
  EXPECT_FALSE(aged->Get("now").second);
  EXPECT_TRUE(aged->Get("later").second);

  // Without an age, explicit expiries are only reported, never enforced.
  auto plain = New<std::string, int>(WithClock([&now] { return now; }));
  plain->SetWithExpire("old", 1, at(now - 100));
  auto [pv, pexp, pfound] = plain->GetWithExpire("old");
  EXPECT_TRUE(pfound);
  EXPECT_EQ(pexp, at(now - 100));

  // Absent: zero values.
  auto [av, aexp, afound] = plain->GetWithExpire("missing");
  EXPECT_FALSE(afound);
  EXPECT_EQ(av, 0);
  EXPECT_EQ(aexp, Cache::TimePoint{});

  // GetOrStore stores with the cache's lifetime (the epoch without one).
  plain->GetOrStore("built", [] { return 3; });
  EXPECT_EQ(std::get<1>(plain->GetWithExpire("built")), Cache::TimePoint{});
  aged->GetOrStore("built", [] { return 3; });
  EXPECT_EQ(std::get<1>(aged->GetWithExpire("built")), at(now + 10));
}

TEST(LruCache, IntegerKeysAndRealClock) {
  // The fragment table's shape: 16-bit ids, age 10 renewed on reads.
  auto c = New<uint16_t, std::vector<int>>(WithAge(10), WithUpdateAgeOnGet());
  auto [v, loaded] = c->GetOrStore(7, [] { return std::vector<int>{1}; });
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(c->GetOrStore(7, [] { return std::vector<int>{}; }).second);
  c->Delete(7);
  EXPECT_FALSE(c->Get(7).second);
}

}  // namespace
}  // namespace zantor::common::lru
