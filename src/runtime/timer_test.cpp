#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/signal.h"

namespace zantor::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Timer, FiresOnceInOrder) {
  std::atomic<int> order{0};
  int first = 0, second = 0;
  Signal done;
  auto t2 = AfterFunc(40ms, [&] {
    second = ++order;
    done.Fire();
  });
  auto t1 = AfterFunc(10ms, [&] { first = ++order; });
  ASSERT_TRUE(done.Wait(DeadlineAfter(5s)));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_FALSE(t1->Stop());  // already fired
}

TEST(Timer, StoppedTimerNeverFires) {
  ManualClock clock;
  std::atomic<int> runs{0};
  auto t = AfterFunc(20ms, [&] { runs++; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  clock.Advance(50ms);  // returns once every timer then due has run
  EXPECT_EQ(runs.load(), 0);
}

TEST(Timer, ResetMovesTheFiringTime) {
  Signal fired;
  auto start = Now();
  // Armed far out, so the reset surely comes first even on a loaded machine.
  auto t = AfterFunc(10s, [&] { fired.Fire(); });
  EXPECT_TRUE(t->Reset(60ms));
  ASSERT_TRUE(fired.Wait(DeadlineAfter(5s)));
  EXPECT_GE(Now() - start, 60ms);
}

TEST(Timer, ManyTimersShareOneThread) {
  std::atomic<int> runs{0};
  Signal all;
  for (int i = 0; i < 1000; ++i) {
    AfterFunc(std::chrono::microseconds(i * 10), [&] {
      if (++runs == 1000) all.Fire();
    });
  }
  EXPECT_TRUE(all.Wait(DeadlineAfter(10s)));
}

// Timers, context deadlines and deadline waits follow a test's manual clock:
// nothing happens until time is moved, and Advance returns after what
// became due has run.
TEST(ManualClock, TimersContextsAndWaitsFollowIt) {
  ManualClock clock;
  const TimePoint start = clock.Now();
  std::vector<int> order;
  std::mutex mu;
  auto note = [&](int i) {
    std::lock_guard lk(mu);
    order.push_back(i);
  };
  AfterFunc(90s, [&] { note(90); });
  AfterFunc(30s, [&] {
    note(30);
    AfterFunc(0s, [&] { note(31); });  // armed already due: runs in the same Advance
  });
  auto stopped = AfterFunc(60s, [&] { note(60); });
  auto [ctx, cancel] = WithTimeout(Background(), 45s);
  EXPECT_EQ(Now(), start);

  clock.Advance(29s);
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(ctx.Err());
  clock.Advance(1s);
  EXPECT_EQ(order, (std::vector<int>{30, 31}));
  EXPECT_TRUE(stopped->Stop());
  clock.Advance(15s);
  EXPECT_TRUE(ctx.Err().IsTimeout());
  clock.Advance(45s);
  EXPECT_EQ(order, (std::vector<int>{30, 31, 90}));
  EXPECT_EQ(Now(), start + 90s);

  // A wait with a deadline ends when the clock passes it, not before: the
  // clock's time when it returned tells.
  Signal never;
  const TimePoint deadline = Now() + 10s;
  TimePoint returnedAt;
  std::thread w([&] {
    EXPECT_FALSE(never.Wait(deadline));
    returnedAt = clock.Now();
  });
  clock.Advance(10s);
  w.join();
  EXPECT_GE(returnedAt, deadline);
  cancel();
}

// A thread that reads the time while a manual clock comes and goes never
// reads one that has ended (each clock here lives on the stack, as in tests).
TEST(ManualClock, EndsWhileOtherThreadsReadTheTime) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) (void)Now();
  });
  for (int i = 0; i < 2000; ++i) {
    ManualClock clock;
    clock.Advance(std::chrono::milliseconds(1));
  }
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace zantor::runtime
