/*
 * Checks that overlapping calls for one key share a single execution, and that the key is free
 * again after delivery, after a throw and after a reset. Most tests hold the function on a signal,
 * collect channels from DoChan while it blocks, then fire the signal and read the channels through
 * recv. The signal must fire after the last DoChan meant to join, since a finished run would let a
 * later call start its own.
 */
#include "common/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "runtime/signal.h"

namespace zantor::common::singleflight {
namespace {

using namespace std::chrono_literals;

Result<int> recv(const ResultChan<int>& ch) {
  Result<int> r;
  // EXPECT rather than ASSERT, because a fatal assertion cannot stand in a function that returns a
  // value; a timeout is recorded as a failure and the Result goes back as it is.
  EXPECT_EQ(ch->Recv(r, runtime::DeadlineAfter(10s)), runtime::ChanStatus::Ok);
  return r;
}

TEST(SingleflightTest, ConcurrentCallsShareOneExecution) {
  Group<int> g;
  std::atomic<int> runs{0};
  auto release = runtime::NewSignal();
  auto fn = [&]() -> std::pair<int, Error> {
    ++runs;
    release->Wait(runtime::DeadlineAfter(10s));
    return {42, {}};
  };
  // 1,000 requesters from several threads while the one execution blocks.
  constexpr int kThreads = 8, kPerThread = 125;
  // Sized up front so that each thread writes its own slots without a lock: thread 2 fills 250 to
  // 374.
  std::vector<ResultChan<int>> chans(kThreads * kPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) chans[t * kPerThread + i] = g.DoChan("key", fn);
    });
  }
  for (auto& th : threads) th.join();
  release->Fire();
  for (auto& ch : chans) {
    auto r = recv(ch);
    EXPECT_EQ(r.Val, 42);
    EXPECT_FALSE(r.Err);
    EXPECT_TRUE(r.Shared);
  }
  EXPECT_EQ(runs.load(), 1);
}

TEST(SingleflightTest, LoneRequesterAndLaterCallsRunAgain) {
  Group<int> g;
  std::atomic<int> runs{0};
  // Returns the run's number, so a value of 2 proves a second execution.
  auto fn = [&]() -> std::pair<int, Error> { return {++runs, {}}; };
  auto r1 = recv(g.DoChan("k", fn));
  EXPECT_EQ(r1.Val, 1);
  EXPECT_FALSE(r1.Shared);
  // The key is gone once the result is delivered.
  auto r2 = recv(g.DoChan("k", fn));
  EXPECT_EQ(r2.Val, 2);
  // Errors reach the requester unchanged.
  auto boom = Error::New("upstream failed");
  auto r3 = recv(g.DoChan("k", [&]() -> std::pair<int, Error> { return {0, boom}; }));
  EXPECT_EQ(r3.Err, boom);
}

// A throwing function must not end the process: every requester gets the
// fault as an error, and the key is free again afterwards.
TEST(SingleflightTest, ThrowBecomesAnErrorForEveryRequester) {
  Group<int> g;
  auto release = runtime::NewSignal();
  auto fn = [&]() -> std::pair<int, Error> {
    release->Wait(runtime::DeadlineAfter(10s));
    throw std::runtime_error("boom");
  };
  auto a = g.DoChan("k", fn);
  auto b = g.DoChan("k", fn);
  release->Fire();
  for (auto& ch : {a, b}) {
    auto r = recv(ch);
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(r.Shared);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.Err.Text().rfind("boom\n\n", 0), 0u) << r.Err.Text();
    auto* p = runtime::As<PanicError>(r.Err);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value, "boom");
  }
  // A thrown Error stays reachable as the cause.
  auto sentinel = Error::New("sentinel");
  auto r = recv(g.DoChan("k", [&]() -> std::pair<int, Error> { throw sentinel; }));
  EXPECT_TRUE(runtime::Is(r.Err, sentinel));
  EXPECT_FALSE(r.Shared);
}

TEST(SingleflightTest, ResetForgetsRunningCalls) {
  Group<int> g;
  auto release = runtime::NewSignal();
  std::atomic<int> runs{0};
  auto fn = [&]() -> std::pair<int, Error> {
    // Either run may count first, so the values are compared with each other and not with 1 and 2.
    int n = ++runs;
    release->Wait(runtime::DeadlineAfter(10s));
    return {n, {}};
  };
  auto first = g.DoChan("k", fn);
  g.Reset();
  auto second = g.DoChan("k", fn);
  release->Fire();
  auto r1 = recv(first), r2 = recv(second);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_NE(r1.Val, r2.Val);
  EXPECT_FALSE(r1.Shared);
  EXPECT_FALSE(r2.Shared);
}

}  // namespace
}  // namespace zantor::common::singleflight
