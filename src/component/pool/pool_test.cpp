/*
 * Exercises the pool with plain ints, whose values show which item came back and whether the queue
 * or the factory supplied it. Evicted values are recorded, so a case can compare what was handed
 * out with what was dropped. A manual clock drives the age limit, and real threads drive the last
 * case, which balances the books.
 */
#include "component/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zantor::component::pool {
namespace {

using namespace std::chrono_literals;

// Items are numbers from a counting factory; evicted ones are recorded.
struct Counting {
  // Shared, because the lambdas stored in the pool must write to the same counter and list the
  // test reads, even while the pool is being destroyed.
  std::shared_ptr<int> next = std::make_shared<int>(0);
  std::shared_ptr<std::vector<int>> evicted = std::make_shared<std::vector<int>>();
  Pool<int>::Factory factory() const {
    return [n = next](const runtime::Context&) -> runtime::Result<int> { return ++*n; };
  }
  auto evict() const {
    return WithEvict([e = evicted](int v) { e->push_back(v); });
  }
};

TEST(GenericPool, TakesOldestFirstAndEvictsWhenFull) {
  Counting c;
  auto p = New<int>(c.factory(), WithSize(2), c.evict());
  EXPECT_EQ(*p.Get(), 1);
  EXPECT_EQ(*p.Get(), 2);
  EXPECT_EQ(*p.Get(), 3);
  p.Put(1);
  p.Put(2);
  p.Put(3);  // full: evicted at once
  EXPECT_EQ(*c.evicted, std::vector<int>{3});
  EXPECT_EQ(*p.Get(), 1);
  EXPECT_EQ(*p.Get(), 2);
  EXPECT_EQ(*p.Get(), 4);  // empty again: the factory
}

TEST(GenericPool, DefaultSizeIsTenAndFactoryErrorsPassThrough) {
  std::vector<int> evicted;
  auto p = New<int>([](const runtime::Context&) -> runtime::Result<int> { return runtime::Error::New("dial"); },
                    WithEvict([&](int v) { evicted.push_back(v); }));
  // 0 to 9 fill the ten places; the eleventh value, 10, finds the pool full.
  for (int i = 0; i < 11; ++i) p.Put(i);
  EXPECT_EQ(p.Idle(), 10u);
  EXPECT_EQ(evicted, std::vector<int>{10});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(*p.Get(), i);
  EXPECT_EQ(p.Get().error().Text(), "dial");
}

TEST(GenericPool, AgeInWholeMillisecondsAboveTheLimitEvicts) {
  runtime::ManualClock clock;
  Counting c;
  auto p = New<int>(c.factory(), WithAge(15000), c.evict());
  p.Put(100);
  clock.Advance(15000ms + 999us);  // 15000 whole milliseconds: still good
  EXPECT_EQ(*p.Get(), 100);
  p.Put(101);
  p.Put(102);
  clock.Advance(15001ms);
  EXPECT_EQ(*p.Get(), 1);  // both too old: evicted in order, then a new one
  EXPECT_EQ(*c.evicted, (std::vector<int>{101, 102}));
}

TEST(GenericPool, IdleItemsAreEvictedOnceWhenThePoolGoesAway) {
  Counting c;
  {
    auto p = New<int>(c.factory(), c.evict());
    auto copy = p;
    p.Put(7);
    copy.Put(8);
    // This drops one handle only; copy keeps the items alive until the block ends.
    p = Pool<int>();
    EXPECT_TRUE(c.evicted->empty());  // a handle is left
  }
  EXPECT_EQ(*c.evicted, (std::vector<int>{7, 8}));
}

TEST(GenericPool, ConcurrentUseHandsEachItemToOneTaker) {
  std::atomic<int> made{0}, evicted{0};
  // The counters are declared before p and so outlive it, as its destruction still evicts the idle
  // items.
  auto p = New<int>([&](const runtime::Context&) -> runtime::Result<int> { return ++made; }, WithSize(4),
                    WithEvict([&](int) { ++evicted; }));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) p.Put(*p.Get());
    });
  for (auto& t : ts) t.join();
  // A lost item would make this sum too small, one handed out twice too large.
  EXPECT_EQ(int(p.Idle()) + evicted.load(), made.load());
}

}  // namespace
}  // namespace zantor::component::pool
