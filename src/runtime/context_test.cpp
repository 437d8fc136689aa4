/*
 * Checks how the end of one context reaches those derived from it, and when functions hung on a
 * context run. Tests build short chains from Background(), end them by a cancel or a deadline,
 * then read Err(), Done() or a run counter. Those that count runs note RunningTasks() before the
 * cancel and wait for that level again, so a late run cannot be missed.
 */
#include "runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/io.h"
#include "runtime/task.h"

namespace zantor::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done()->Fired());
  EXPECT_EQ(bg.Deadline(), kNoDeadline);
}

TEST(Context, CancelPropagatesToChildrenAndRunsAfterFuncOnce) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, childCancel] = WithCancel(parent);
  auto [grandchild, gcCancel] = WithTimeout(child, 10s);
  // The address of cancel serves as a key that nothing else in this test uses; the lookup below
  // must pass the same pointer.
  Context valued = WithValue(grandchild, &cancel, std::make_shared<int>(7));

  std::atomic<int> runs{0};
  Signal ran;
  AfterFunc(valued, [&] {
    runs++;
    ran.Fire();
  });
  EXPECT_FALSE(valued.Err());
  const size_t tasks = RunningTasks();
  cancel();
  // The second call must change nothing; a repeated run would show up below as runs == 2.
  cancel();
  ASSERT_TRUE(ran.Wait(DeadlineAfter(5s)));
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_TRUE(Is(valued.Err(), ErrCanceled));
  EXPECT_TRUE(valued.Done()->Fired());
  EXPECT_EQ(*valued.ValueAs<int>(&cancel), 7);
  // A second run would come from a task the cancels started: once what they
  // started has ended, the count is final.
  EXPECT_TRUE(detail::WaitForRunningTasksForTesting(tasks, std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(runs.load(), 1);
}

TEST(Context, DeadlineEndsContextAndChildren) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  auto [child, childCancel] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // The wait is on the child, so the 30 ms deadline has to travel down from ctx; the 5 s only
  // bound a failing run.
  ASSERT_TRUE(child.Done()->Wait(DeadlineAfter(5s)));
  EXPECT_TRUE(Is(ctx.Err(), ErrContextDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrContextDeadlineExceeded));
  EXPECT_TRUE(child.Err().IsTimeout());
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, childCancel] = WithCancel(parent);
  childCancel();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Err());
}

TEST(Context, PastDeadlineIsAlreadyOver) {
  // Err() is read with no wait, so a deadline 1 s in the past must have ended the context before
  // WithDeadline returns.
  auto [ctx, cancel] = WithDeadline(Background(), Now() - 1s);
  EXPECT_TRUE(Is(ctx.Err(), ErrContextDeadlineExceeded));
}

TEST(Context, AfterFuncCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  auto stop = AfterFunc(ctx, [&] { runs++; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());
  const size_t tasks = RunningTasks();
  cancel();
  // A run would come from a task the cancel started.
  EXPECT_TRUE(detail::WaitForRunningTasksForTesting(tasks, std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(runs.load(), 0);
}

TEST(Context, AfterFuncOnAContextThatNeverEndsReportsItWasStopped) {
  // Callers wait for a started fn when stop answers false; a context that
  // cannot end must not make them wait for ever.
  auto stop = AfterFunc(Background(), [] {});
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());
}

TEST(Context, AfterFuncOnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  // The cancel comes first, so registering the function is itself what must start it.
  cancel();
  Signal ran;
  AfterFunc(ctx, [&] { ran.Fire(); });
  EXPECT_TRUE(ran.Wait(DeadlineAfter(5s)));
}

}  // namespace
}  // namespace zantor::runtime
