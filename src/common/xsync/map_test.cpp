#include "common/xsync/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <bit>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/addr.h"

namespace zantor::common::xsync {

// Reaches into a map's tables for the layout checks below.
struct MapTestAccess {
  template <class K, class V>
  static auto* Table(Map<K, V>& m) {
    m.Size();  // sets the map up
    return m.table_.load();
  }
  template <class K, class V>
  static size_t Len(Map<K, V>& m) {
    return Table(m)->len;
  }
  template <class K, class V>
  static size_t Stripes(Map<K, V>& m) {
    return Table(m)->stripes;
  }
  template <class K, class V>
  static size_t BucketOf(Map<K, V>& m, const K& key) {
    auto* t = Table(m);
    return detail::IndexOf(detail::HashKey(t->seed, key), t->len);
  }
  template <class K, class V>
  static int ChainLen(Map<K, V>& m, size_t idx) {
    int n = 0;
    for (auto* b = &Table(m)->buckets[idx]; b; b = b->next.load()) n++;
    return n;
  }
  template <class K, class V, class T>
  static void Resize(Map<K, V>& m, T* t, mapResizeHint hint) {
    epoch::Guard g;
    m.resize(t, hint);
  }
  template <class K, class V>
  static int64_t Growths(Map<K, V>& m) {
    return m.totalGrowths_.load();
  }
  template <class K, class V>
  static int64_t Shrinks(Map<K, V>& m) {
    return m.totalShrinks_.load();
  }
};

namespace {

using A = MapTestAccess;

TEST(MapHash, IntegerVector) {
  // Seed 1, key 2.
  EXPECT_EQ(maphash::detail::Mix(2 ^ 1, 0x2d358dccaa6c78a5ULL), 0x87a0a965ff4569efULL);
  const uint64_t h = detail::HashUint64(1, 2);
  EXPECT_EQ(h, 0x3c8d331e46c3efc9ULL);
  EXPECT_EQ(detail::TagOf(h), 0xc9);
  EXPECT_EQ(detail::IndexOf(h, 32), 31u);
  // Narrow unsigned keys are zero-extended: the same hash as the wide key.
  EXPECT_EQ(detail::HashKey<uint16_t>(1, 2), h);
  EXPECT_EQ(detail::HashKey<uint32_t>(1, 2), h);
}

TEST(MapHash, TagMatchFindsEverySlotWithTheTag) {
  // Tags in slots 0, 2 and 4 equal 0xc9; slot 1 differs, slot 3 is free.
  const uint64_t meta = 0xc900c9d5c9ULL;
  const uint64_t marked = detail::MarkZeroBytes(meta ^ (detail::kByteOnes * 0xc9));
  std::set<int> slots;
  for (uint64_t m = marked; m; m &= m - 1) slots.insert(detail::FirstMarkedByte(m));
  EXPECT_TRUE(slots.count(0) && slots.count(2) && slots.count(4));
  EXPECT_FALSE(slots.count(1));
  // Free slots: the zero tag bytes.
  EXPECT_EQ(detail::FirstMarkedByte(~meta & detail::kMetaMask), 3);
}

TEST(MapLayout, StripesAndThresholds) {
  struct Case {
    size_t len;
    size_t stripes;
    int64_t grow;
    int64_t shrink;
  };
  for (const Case& c : std::vector<Case>{{32, 8, 120, 1},
                                         {64, 8, 240, 2},
                                         {8192, 8, 30720, 320},
                                         {16384, 16, 61440, 640},
                                         {32768, 32, 122880, 1280},
                                         {1 << 20, 32, 3932160, 40960}}) {
    EXPECT_EQ(detail::StripesFor(c.len), c.stripes) << c.len;
    EXPECT_EQ(detail::GrowThreshold(c.len), c.grow) << c.len;
    EXPECT_EQ(detail::ShrinkThreshold(c.len), c.shrink) << c.len;
  }
}

TEST(Map, UntouchedMapIsEmptyAndSetsItselfUp) {
  {
    Map<std::string, int> m;
    auto [v, ok] = m.Load("a");
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(A::Len(m), 32u);
    EXPECT_EQ(A::Stripes(m), 8u);
  }
  {
    Map<std::string, int> m;
    EXPECT_EQ(m.Size(), 0);
  }
  {
    Map<std::string, int> m;
    int calls = 0;
    m.Range([&](const std::string&, int) { return ++calls, true; });
    EXPECT_EQ(calls, 0);
  }
}

TEST(Map, OperationSemantics) {
  enum Op { Load, Store, LoadOrStore, LoadAndDelete };
  struct Step {
    Op op;
    const char* key;
    int value;      // argument of Store / LoadOrStore
    int wantValue;  // returned value (not for Store)
    bool wantFlag;  // ok / loaded
    int64_t wantSize;
  };
  const std::vector<Step> steps = {
      {Load, "a", 0, 0, false, 0},
      {LoadAndDelete, "a", 0, 0, false, 0},  // absent: nothing changes
      {Store, "a", 1, 0, false, 1},
      {Load, "a", 0, 1, true, 1},
      {Store, "a", 2, 0, false, 1},  // replacing keeps the count
      {Load, "a", 0, 2, true, 1},
      {LoadOrStore, "a", 3, 2, true, 1},  // present: returns it, changes nothing
      {Load, "a", 0, 2, true, 1},
      {LoadOrStore, "b", 4, 4, false, 2},
      {Load, "b", 0, 4, true, 2},
      {LoadAndDelete, "c", 0, 0, false, 2},
      {LoadAndDelete, "a", 0, 2, true, 1},
      {Load, "a", 0, 0, false, 1},
      {LoadAndDelete, "a", 0, 0, false, 1},
      {LoadOrStore, "a", 5, 5, false, 2},
      {Store, "", 6, 0, false, 3},  // the empty text is a key like any other
      {Load, "", 0, 6, true, 3},
  };
  Map<std::string, int> m;
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    std::pair<int, bool> got{0, false};
    switch (s.op) {
      case Load:
        got = m.Load(s.key);
        break;
      case Store:
        m.Store(s.key, s.value);
        break;
      case LoadOrStore:
        got = m.LoadOrStore(s.key, s.value);
        break;
      case LoadAndDelete:
        got = m.LoadAndDelete(s.key);
        break;
    }
    if (s.op != Store) {
      EXPECT_EQ(got.first, s.wantValue) << "step " << i;
      EXPECT_EQ(got.second, s.wantFlag) << "step " << i;
    }
    EXPECT_EQ(m.Size(), s.wantSize) << "step " << i;
  }
}

struct Empty {};

TEST(Map, SetLikeInstances) {
  using platform::net::AddrPort;
  using platform::net::IP;
  Map<AddrPort, Empty> conns;
  const AddrPort a{IP::V4(127, 0, 0, 1), 80};
  const AddrPort b{IP::V4(127, 0, 0, 1), 81};
  const AddrPort c{*IP::Parse("::1"), 80};
  conns.Store(a, {});
  conns.Store(c, {});
  EXPECT_TRUE(conns.Load(a).second);
  EXPECT_FALSE(conns.Load(b).second);
  EXPECT_TRUE(conns.Load(c).second);
  EXPECT_TRUE(conns.LoadAndDelete(a).second);
  EXPECT_FALSE(conns.Load(a).second);
  EXPECT_EQ(conns.Size(), 1);

  Map<uint16_t, Empty> ports;
  for (uint32_t p = 0; p < 65536; p += 7) ports.Store(static_cast<uint16_t>(p), {});
  int64_t n = 0;
  for (uint32_t p = 0; p < 65536; p++) n += ports.Load(static_cast<uint16_t>(p)).second ? 1 : 0;
  EXPECT_EQ(n, ports.Size());
  EXPECT_EQ(n, (65535 / 7) + 1);
}

TEST(Map, ValuesWithOwnership) {
  // shared_ptr values: replaced and removed values are released once
  // reclaimed, and the map's own references go when it is destroyed.
  auto v1 = std::make_shared<int>(1);
  auto v2 = std::make_shared<int>(2);
  {
    Map<uint32_t, std::shared_ptr<int>> m;
    m.Store(7, v1);
    m.Store(7, v2);
    m.Store(8, v1);
    EXPECT_EQ(*m.Load(7).first, 2);
    EXPECT_EQ(m.LoadAndDelete(8).first, v1);
  }
  for (int i = 0; i < 8 && (v1.use_count() > 1 || v2.use_count() > 1); i++) epoch::Flush();
  EXPECT_EQ(v1.use_count(), 1);
  EXPECT_EQ(v2.use_count(), 1);
}

TEST(Map, RangeStopsAndToleratesRemoval) {
  Map<uint32_t, uint32_t> m;
  for (uint32_t i = 0; i < 100; i++) m.Store(i, i * 10);

  int calls = 0;
  m.Range([&](uint32_t, uint32_t) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);  // stops right after the first false

  std::set<uint32_t> seen;
  m.Range([&](uint32_t k, uint32_t v) {
    EXPECT_EQ(v, k * 10);
    EXPECT_TRUE(seen.insert(k).second) << "visited twice: " << k;
    m.LoadAndDelete(k);  // the key it was given
    return true;
  });
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(m.Size(), 0);

  // Removing other keys: an entry already copied out of its chain may still
  // be visited after its removal; every other entry is visited once.
  for (uint32_t i = 0; i < 100; i++) m.Store(i, i);
  seen.clear();
  std::set<uint32_t> removed;
  m.Range([&](uint32_t k, uint32_t) {
    EXPECT_TRUE(seen.insert(k).second) << "visited twice: " << k;
    uint32_t other = (k * 37 + 11) % 100;
    if (m.LoadAndDelete(other).second) removed.insert(other);
    return true;
  });
  for (uint32_t i = 0; i < 100; i++) EXPECT_TRUE(seen.count(i) || removed.count(i)) << i;
  EXPECT_EQ(m.Size(), static_cast<int64_t>(100 - removed.size()));
}

TEST(Map, RangeSeesTheTableItStartedWithDuringResize) {
  Map<uint32_t, uint32_t> m;
  for (uint32_t i = 0; i < 100; i++) m.Store(i, i);
  std::set<uint32_t> seen;
  uint32_t next = 1000;
  m.Range([&](uint32_t k, uint32_t) {
    seen.insert(k);
    // Enough insertions to grow the table several times under the walk.
    for (int j = 0; j < 50; j++, next++) m.Store(next, next);
    return true;
  });
  for (uint32_t i = 0; i < 100; i++) EXPECT_TRUE(seen.count(i)) << i;
  EXPECT_GT(A::Len(m), 32u);
  EXPECT_EQ(m.Size(), static_cast<int64_t>(100 + (next - 1000)));
}

// Keys for the layout tests: `present` keys spread so that bucket `target`
// holds exactly five and no other chain fills, plus spare keys for the target
// bucket and for a bucket with room.
struct Placement {
  std::vector<uint32_t> present;
  std::vector<uint32_t> intoTarget;
  uint32_t intoFreeChain = 0;
};

template <class M>
Placement place(M& m, size_t target, size_t present) {
  Placement p;
  std::vector<int> count(A::Len(m), 0);
  uint32_t k = 0;
  for (; p.present.size() < 5 || p.intoTarget.size() < 2; k++) {
    if (A::BucketOf(m, k) != target) continue;
    (p.present.size() < 5 ? p.present : p.intoTarget).push_back(k);
  }
  count[target] = 5;
  bool haveFree = false;
  for (; p.present.size() < present || !haveFree; k++) {
    size_t b = A::BucketOf(m, k);
    if (b == target || count[b] >= 4) continue;
    if (p.present.size() < present) {
      count[b]++;
      p.present.push_back(k);
    } else {
      p.intoFreeChain = k;
      haveFree = true;
    }
  }
  return p;
}

TEST(Map, GrowsOnlyWhenAFullChainMeetsTheThreshold) {
  struct Case {
    size_t present;
    size_t wantLen;
    int wantTargetChain;  // buckets in the target chain afterwards (at 32)
  };
  for (const Case& c : std::vector<Case>{{120, 32, 2}, {121, 64, 0}}) {
    Map<uint32_t, int> m;
    const size_t target = 3;
    Placement p = place(m, target, c.present);
    for (uint32_t k : p.present) m.Store(k, 1);
    ASSERT_EQ(A::Len(m), 32u);
    ASSERT_EQ(m.Size(), static_cast<int64_t>(c.present));
    // A chain with a free slot never grows the table.
    m.LoadOrStore(p.intoFreeChain, 1);
    ASSERT_EQ(A::Len(m), 32u) << c.present;
    // The full chain: an overflow bucket with T = 120 entries or fewer
    // present, a doubled table above that.
    m.LoadAndDelete(p.intoFreeChain);
    m.Store(p.intoTarget[0], 2);
    EXPECT_EQ(A::Len(m), c.wantLen) << c.present;
    if (c.wantTargetChain) {
      EXPECT_EQ(A::ChainLen(m, target), c.wantTargetChain);
    }
    EXPECT_EQ(A::Growths(m), c.wantLen == 64 ? 1 : 0);
    for (uint32_t k : p.present) EXPECT_EQ(m.Load(k).first, 1) << k;
    EXPECT_EQ(m.Load(p.intoTarget[0]).first, 2);
    EXPECT_EQ(m.Size(), static_cast<int64_t>(c.present + 1));
  }
}

TEST(Map, LoadOrStoreGrowsLikeStore) {
  Map<uint32_t, int> m;
  Placement p = place(m, 5, 121);
  for (uint32_t k : p.present) m.LoadOrStore(k, 1);
  ASSERT_EQ(A::Len(m), 32u);
  EXPECT_EQ(m.LoadOrStore(p.intoTarget[0], 9), std::make_pair(9, false));
  EXPECT_EQ(A::Len(m), 64u);
  EXPECT_EQ(m.Load(p.intoTarget[0]).first, 9);
}

// Distinct-bucket keys of a 64-bucket map.
template <class M>
std::vector<uint32_t> spreadKeys(M& m, size_t n) {
  std::vector<uint32_t> keys;
  std::set<size_t> used;
  for (uint32_t k = 0; keys.size() < n; k++) {
    if (used.insert(A::BucketOf(m, k)).second) keys.push_back(k);
  }
  return keys;
}

TEST(Map, ShrinksOnlyWhenNearlyEmpty) {
  Map<uint32_t, int> m;
  A::Resize(m, A::Table(m), mapResizeHint::Grow);
  ASSERT_EQ(A::Len(m), 64u);
  std::vector<uint32_t> keys = spreadKeys(m, 4);
  for (uint32_t k : keys) m.Store(k, static_cast<int>(k));
  m.LoadAndDelete(keys[0]);  // 3 left, (64*5)>>7 = 2
  EXPECT_EQ(A::Len(m), 64u);
  m.LoadAndDelete(keys[1]);  // 2 left
  EXPECT_EQ(A::Len(m), 32u);
  EXPECT_EQ(A::Shrinks(m), 1);
  EXPECT_EQ(m.Load(keys[2]).first, static_cast<int>(keys[2]));
  EXPECT_EQ(m.Load(keys[3]).first, static_cast<int>(keys[3]));
  // At the minimum length a map never shrinks.
  m.LoadAndDelete(keys[2]);
  m.LoadAndDelete(keys[3]);
  EXPECT_EQ(A::Len(m), 32u);
  EXPECT_EQ(A::Shrinks(m), 1);
}

TEST(Map, EmptiedOverflowBucketRunsTheShrinkCheck) {
  Map<uint32_t, int> m;
  A::Resize(m, A::Table(m), mapResizeHint::Grow);
  ASSERT_EQ(A::Len(m), 64u);
  const size_t target = 9;
  std::vector<uint32_t> same;
  for (uint32_t k = 0; same.size() < 6; k++) {
    if (A::BucketOf(m, k) == target) same.push_back(k);
  }
  for (uint32_t k : same) m.Store(k, 1);
  ASSERT_EQ(A::ChainLen(m, target), 2);                  // the sixth went to an overflow bucket
  for (int i = 0; i < 3; i++) m.LoadAndDelete(same[i]);  // the root keeps two
  ASSERT_EQ(A::Len(m), 64u);
  m.LoadAndDelete(same[5]);  // empties the overflow bucket; 2 remain
  EXPECT_EQ(A::Len(m), 32u);
  EXPECT_EQ(m.Load(same[3]).first, 1);
  EXPECT_EQ(m.Load(same[4]).first, 1);
}

TEST(Map, ResizeOfAReplacedTableIsCalledOff) {
  // A writer may ask to resize a table that another resize already
  // replaced; building from it would bring back its old contents. Pinned,
  // as a writer is, so that the replaced table stays allocated.
  epoch::Guard pin;
  Map<uint32_t, int> m;
  auto* first = A::Table(m);
  A::Resize(m, first, mapResizeHint::Grow);
  ASSERT_EQ(A::Len(m), 64u);
  for (uint32_t k = 0; k < 100; k++) m.Store(k, static_cast<int>(k));
  A::Resize(m, first, mapResizeHint::Grow);
  EXPECT_EQ(A::Len(m), 64u);
  EXPECT_EQ(A::Growths(m), 1);
  for (uint32_t k = 0; k < 100; k++) EXPECT_EQ(m.Load(k), std::make_pair(static_cast<int>(k), true)) << k;
  // The map still resizes afterwards: a called-off request leaves it idle.
  A::Resize(m, A::Table(m), mapResizeHint::Grow);
  EXPECT_EQ(A::Len(m), 128u);
  EXPECT_EQ(m.Size(), 100);
}

TEST(Map, ConcurrentGrowthRunsOneResizeAtATime) {
  Map<uint32_t, uint32_t> m;
  constexpr uint32_t kThreads = 8, kPerThread = 8000;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kPerThread; i++) {
        uint32_t k = i * kThreads + t;
        if (i % 2) {
          m.Store(k, k);
        } else {
          m.LoadOrStore(k, k);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.Size(), kThreads * kPerThread);
  std::vector<bool> seen(kThreads * kPerThread);
  m.Range([&](uint32_t k, uint32_t v) {
    EXPECT_EQ(k, v);
    EXPECT_FALSE(seen[k]) << "duplicate " << k;
    seen[k] = true;
    return true;
  });
  for (uint32_t k = 0; k < kThreads * kPerThread; k++) ASSERT_TRUE(seen[k]) << "lost " << k;
  // Each resize doubled the table exactly once: no resize ran twice.
  EXPECT_EQ(A::Growths(m), std::countr_zero(A::Len(m) / 32));
  EXPECT_EQ(A::Shrinks(m), 0);
}

// 8 writers and 8 readers, 1,000,000 operations in all. Each writer owns its
// keys, so it knows the exact answer of every operation it makes; readers
// check that whatever they see under a key belongs to that key (a value
// carries its key's number and a version), and that keys nobody writes are
// always found. Writers go through fill, churn and drain phases together, so
// that the table grows and shrinks many times while readers run.
TEST(Map, StressWritersAndReaders) {
  constexpr int kWriters = 8, kReaders = 8;
  constexpr int kTotalOps = 1000000;
  constexpr int kOpsPerThread = kTotalOps / (kWriters + kReaders);
  constexpr int kKeysPerWriter = 2000;
  constexpr int64_t kAbsent = -1;

  // Short keys (no allocation of their own), built once.
  std::vector<std::string> keys;
  for (int i = 0; i < kWriters * kKeysPerWriter; i++) keys.push_back("w" + std::to_string(i));
  constexpr int kFixed = 40;  // few enough for the drained map to shrink
  std::vector<std::string> fixed;
  for (int i = 0; i < kFixed; i++) fixed.push_back("f" + std::to_string(i));
  auto valueOf = [](int key, int64_t version) { return (static_cast<int64_t>(key) << 32) | version; };

  Map<std::string, int64_t> m;
  for (int i = 0; i < kFixed; i++) m.Store(fixed[i], valueOf(i, 0));
  std::vector<std::vector<int64_t>> models(kWriters, std::vector<int64_t>(kKeysPerWriter, kAbsent));
  std::atomic<int64_t> failures{0};
  std::barrier drained(kWriters);
  std::vector<std::thread> threads;

  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      auto& model = models[w];
      std::mt19937 rng(1234 + w);
      int64_t version = 0;
      int ops = 0;
      auto expect = [&](bool cond) {
        if (!cond) failures.fetch_add(1);
      };
      auto remove = [&](int i) {
        auto [got, loaded] = m.LoadAndDelete(keys[w * kKeysPerWriter + i]);
        expect(loaded == (model[i] != kAbsent));
        expect(got == (loaded ? model[i] : 0));
        model[i] = kAbsent;
      };
      while (ops < kOpsPerThread) {
        for (int i = 0; i < kKeysPerWriter && ops < kOpsPerThread; i++, ops++) {
          int key = w * kKeysPerWriter + i;
          model[i] = valueOf(key, ++version);
          m.Store(keys[key], model[i]);
        }
        for (int n = 0; n < 2 * kKeysPerWriter && ops < kOpsPerThread; n++, ops++) {
          int i = static_cast<int>(rng() % kKeysPerWriter);
          int key = w * kKeysPerWriter + i;
          switch (rng() % 3) {
            case 0:
              model[i] = valueOf(key, ++version);
              m.Store(keys[key], model[i]);
              break;
            case 1: {
              int64_t v = valueOf(key, ++version);
              auto [got, loaded] = m.LoadOrStore(keys[key], v);
              expect(loaded == (model[i] != kAbsent));
              expect(got == (loaded ? model[i] : v));
              if (!loaded) model[i] = v;
              break;
            }
            default:
              remove(i);
              break;
          }
        }
        for (int i = 0; i < kKeysPerWriter && ops < kOpsPerThread; i++, ops++) remove(i);
        drained.arrive_and_wait();
      }
    });
  }
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(99 + r);
      for (int n = 0; n < kOpsPerThread; n++) {
        if (n % 4 == 0) {
          int i = static_cast<int>(rng() % kFixed);
          if (m.Load(fixed[i]) != std::make_pair(valueOf(i, 0), true)) failures.fetch_add(1);
          continue;
        }
        int key = static_cast<int>(rng() % keys.size());
        auto [v, ok] = m.Load(keys[key]);
        if (ok ? (v >> 32) != key : v != 0) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  std::map<std::string, int64_t> want;
  for (int i = 0; i < kFixed; i++) want[fixed[i]] = valueOf(i, 0);
  for (int w = 0; w < kWriters; w++) {
    for (int i = 0; i < kKeysPerWriter; i++) {
      if (models[w][i] != kAbsent) want[keys[w * kKeysPerWriter + i]] = models[w][i];
    }
  }
  std::map<std::string, int64_t> got;
  m.Range([&](const std::string& k, int64_t v) {
    EXPECT_TRUE(got.emplace(k, v).second) << "duplicate " << k;
    return true;
  });
  EXPECT_EQ(got, want);
  EXPECT_EQ(m.Size(), static_cast<int64_t>(want.size()));
  // The run must have exercised both kinds of resize.
  EXPECT_GT(A::Growths(m), 0);
  EXPECT_GT(A::Shrinks(m), 0);
}

TEST(Parallelism, HelperLimitWithinBounds) {
  EXPECT_GE(parallelism(), 1);
  EXPECT_EQ(ResizeHelperLimit(), std::clamp(parallelism() - 1, 1, 31));
}

}  // namespace
}  // namespace zantor::common::xsync
