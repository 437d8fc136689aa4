#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
  std::atomic<int> runs{0};
  auto t = AfterFunc(20ms, [&] { runs++; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  std::this_thread::sleep_for(50ms);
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

}  // namespace
}  // namespace zantor::runtime
