#include "common/xsync/epoch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/sync.h"

namespace zantor::common::xsync::epoch {
namespace {

struct Tracked {
  explicit Tracked(std::atomic<int>* c) : freed(c) {}
  ~Tracked() { freed->fetch_add(1); }
  std::atomic<int>* freed;
};

// Flushes until n objects of the counter are freed or it plainly will not
// happen (each flush advances the epoch at most once).
void flushUntil(std::atomic<int>& freed, int n) {
  for (int i = 0; i < 16 && freed.load() < n; i++) Flush();
}

TEST(Epoch, NothingIsFreedWhileAnEarlierPinIsHeld) {
  std::atomic<int> freed{0};
  runtime::Chan<int> pinned(1), release(1);
  std::thread reader([&] {
    Guard g;
    pinned.Send(1);
    release.Recv();
  });
  pinned.Recv();
  Retire(new Tracked(&freed));
  flushUntil(freed, 1);
  EXPECT_EQ(freed.load(), 0);
  release.Send(1);
  reader.join();
  flushUntil(freed, 1);
  EXPECT_EQ(freed.load(), 1);
}

TEST(Epoch, OwnNestedPinsHoldToo) {
  std::atomic<int> freed{0};
  {
    Guard outer;
    {
      Guard inner;
      Retire(new Tracked(&freed));
    }
    flushUntil(freed, 1);
    EXPECT_EQ(freed.load(), 0);
  }
  flushUntil(freed, 1);
  EXPECT_EQ(freed.load(), 1);
}

TEST(Epoch, EndedThreadsHandOverTheirGarbage) {
  std::atomic<int> freed{0};
  std::thread([&] {
    for (int i = 0; i < 10; i++) Retire(new Tracked(&freed));
  }).join();
  flushUntil(freed, 10);
  EXPECT_EQ(freed.load(), 10);
}

TEST(Epoch, BusyRetiringFreesWithoutFlush) {
  // Memory comes back in the normal course of retiring, with several threads
  // pinning and unpinning all the time.
  std::atomic<int> freed{0};
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        Guard g;
        Retire(new Tracked(&freed));
      }
    });
  }
  for (auto& th : threads) th.join();
  // How much came back while the threads ran depends on the scheduler (a
  // thread preempted inside its guard holds the epoch back), so the check is
  // on what follows: with nobody pinned, retiring goes on reclaiming the
  // finished threads' garbage in its normal course, with no flush.
  std::atomic<int> later{0};
  int extra = 0;
  while (freed.load() <= kThreads * kEach / 2 && extra < 100 * kEach) {
    Retire(new Tracked(&later));
    extra++;
  }
  EXPECT_GT(freed.load(), kThreads * kEach / 2);
  flushUntil(freed, kThreads * kEach);
  EXPECT_EQ(freed.load(), kThreads * kEach);
  flushUntil(later, extra);
  EXPECT_EQ(later.load(), extra);
}

}  // namespace
}  // namespace zantor::common::xsync::epoch
