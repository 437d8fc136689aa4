#include "common/singledo/singledo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/nettest/wait.h"
#include "runtime/signal.h"

namespace zantor::common::singledo {
namespace {

using namespace std::chrono_literals;
using runtime::Error;

// A clock the test moves by hand.
struct FakeClock {
  runtime::TimePoint now = runtime::TimePoint{} + 1000h;
  Single<int>::Clock fn() {
    return [this] { return now; };
  }
};

TEST(Single, KeptOutcomeUntilWaitHasPassed) {
  const Error failure = Error::New("enumeration failed");
  struct Case {
    const char* name;
    runtime::Duration wait;
    bool fails;                 // the first run's outcome is an error
    runtime::Duration advance;  // time between the first run and the second Do
    bool wantRun;               // the second Do runs fn again
  };
  const std::vector<Case> cases = {
      {"19s later: kept", 20s, false, 19s, false},
      {"just under the wait: kept", 20s, false, 20s - 1ns, false},
      {"20s later: runs again", 20s, false, 20s, true},
      {"much later: runs again", 20s, false, 3600s, true},
      {"error kept like a value", 20s, true, 19s, false},
      {"error expires too", 20s, true, 20s, true},
      {"wait 0: never reused", 0s, false, 0s, true},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    Single<int> s(c.wait, clock.fn());
    int runs = 0;
    auto fn = [&]() -> runtime::Result<int> {
      ++runs;
      if (c.fails) return failure;
      return 40 + runs;
    };
    auto [v1, err1, shared1] = s.Do(fn);
    EXPECT_FALSE(shared1) << c.name;
    clock.now += c.advance;
    auto [v2, err2, shared2] = s.Do(fn);
    EXPECT_EQ(runs, c.wantRun ? 2 : 1) << c.name;
    EXPECT_EQ(shared2, !c.wantRun) << c.name;
    if (c.fails) {
      EXPECT_EQ(err1, failure) << c.name;
      EXPECT_EQ(err2, failure) << c.name;
      EXPECT_EQ(v2, 0) << c.name;
    } else {
      EXPECT_FALSE(err2) << c.name;
      EXPECT_EQ(v2, c.wantRun ? 42 : 41) << c.name;
    }
  }
}

// Runs fn on another thread via Do and keeps what it got.
struct Caller {
  int v = 0;
  Error err;
  bool shared = false;
  std::thread t;
  template <class F>
  void start(Single<int>& s, F fn) {
    t = std::thread([this, &s, fn] { std::tie(v, err, shared) = s.Do(fn); });
  }
};

// Waits until n callers have joined the run in flight.
template <class T>
::testing::AssertionResult joined(const Single<T>& s, int n) {
  return platform::net::nettest::Eventually([&] { return s.JoinedForTest() >= n; }, "the callers joined");
}

TEST(Single, ConcurrentCallersShareOneRun) {
  // wait 0, so the second caller can only share by joining the run in flight.
  Single<int> s(0s);
  std::atomic<int> runs{0};
  runtime::Signal started, release;
  auto fn = [&]() -> runtime::Result<int> {
    runs++;
    started.Fire();
    release.Wait();
    return 7;
  };
  Caller first, second;
  first.start(s, fn);
  started.Wait();
  second.start(s, fn);
  EXPECT_TRUE(joined(s, 1));
  release.Fire();
  first.t.join();
  second.t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(first.v, 7);
  EXPECT_EQ(second.v, 7);
  EXPECT_FALSE(first.shared);
  EXPECT_TRUE(second.shared);
}

TEST(Single, ResetDuringARun) {
  Single<int> s(20s);
  std::atomic<int> runs{0};
  runtime::Signal started, release;
  auto slow = [&]() -> runtime::Result<int> {
    int n = ++runs;
    started.Fire();
    release.Wait();
    return n;
  };
  Caller first, waiter;
  first.start(s, slow);
  started.Wait();
  waiter.start(s, slow);
  EXPECT_TRUE(joined(s, 1));
  s.Reset();
  // After the Reset a second run starts although the first still goes on.
  auto [v, err, shared] = s.Do([&]() -> runtime::Result<int> { return 100 + ++runs; });
  EXPECT_EQ(v, 102);
  EXPECT_FALSE(shared);
  release.Fire();
  first.t.join();
  waiter.t.join();
  EXPECT_EQ(first.v, 1);
  EXPECT_EQ(waiter.v, 1);  // the waiter still receives the first run's outcome
  EXPECT_TRUE(waiter.shared);
  // The first run's outcome was not kept; the second's is.
  auto [v2, err2, shared2] = s.Do([]() -> runtime::Result<int> { return -1; });
  EXPECT_EQ(v2, 102);
  EXPECT_TRUE(shared2);
}

TEST(Single, ThrowingRunBecomesAnErrorForEveryone) {
  Single<int> s(20s);
  runtime::Signal started, release;
  Caller first, waiter;
  first.start(s, [&]() -> runtime::Result<int> {
    started.Fire();
    release.Wait();
    throw std::runtime_error("boom");
  });
  started.Wait();
  waiter.start(s, []() -> runtime::Result<int> { return 1; });
  EXPECT_TRUE(joined(s, 1));
  release.Fire();
  first.t.join();
  waiter.t.join();
  ASSERT_TRUE(first.err);
  EXPECT_EQ(first.err.Text(), "single-flight run failed: boom");
  EXPECT_EQ(waiter.err, first.err);
}

}  // namespace
}  // namespace zantor::common::singledo
