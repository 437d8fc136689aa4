#include "runtime/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/scope.h"
#include "runtime/task.h"

namespace zantor::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Send(1), ChanStatus::Ok);
  EXPECT_EQ(ch.Send(2), ChanStatus::Ok);
  EXPECT_EQ(ch.TrySend(3), ChanStatus::Timeout);
  EXPECT_EQ(ch.Send(3, DeadlineAfter(10ms)), ChanStatus::Timeout);
  ch.Close();
  EXPECT_EQ(ch.Send(4), ChanStatus::Closed);
  int v = 0;
  EXPECT_EQ(ch.Recv(v), ChanStatus::Ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ch.Recv(v), ChanStatus::Ok);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(ch.Recv(v), ChanStatus::Closed);
}

// Whether the receivers are already blocked when Close comes or not yet
// begun, each must see the channel closed.
TEST(Chan, CloseWakesBlockedReceivers) {
  Chan<int> ch(1);
  std::atomic<int> closedSeen{0}, begun{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      int v;
      begun++;
      if (ch.Recv(v) == ChanStatus::Closed) closedSeen++;
    });
  }
  while (begun.load() < 4) std::this_thread::yield();
  ch.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(closedSeen.load(), 4);
}

TEST(Chan, TimedReceive) {
  Chan<int> ch(1);
  int v;
  auto start = Now();
  EXPECT_EQ(ch.Recv(v, DeadlineAfter(20ms)), ChanStatus::Timeout);
  EXPECT_GE(Now() - start, 20ms);
  EXPECT_EQ(ch.TryRecv(v), ChanStatus::Timeout);
}

TEST(Chan, ReceiveEndsWithContext) {
  Chan<int> ch;
  auto [ctx, cancel] = WithCancel(Background());
  // The cancel comes while the receive waits or just before it begins:
  // either way it ends the receive.
  auto begun = std::make_shared<Signal>();
  ASSERT_FALSE(Go([cancel = cancel, begun] {
    begun->Wait(DeadlineAfter(10s));
    cancel();
  }));
  int v;
  begun->Fire();
  EXPECT_EQ(ch.Recv(v, ctx), ChanStatus::Canceled);
}

TEST(Chan, UnbufferedSendWaitsForTheReceiver) {
  Chan<int> ch;  // capacity 0
  // With nobody receiving, a send waits: a timed one gives up and leaves
  // nothing behind.
  EXPECT_EQ(ch.Send(7, DeadlineAfter(10ms)), ChanStatus::Timeout);
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.TrySend(7), ChanStatus::Timeout);
  // A receiver takes the value from the waiting sender.
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_EQ(ch.Send(42), ChanStatus::Ok);
    sent = true;
  });
  int v = 0;
  EXPECT_EQ(ch.Recv(v), ChanStatus::Ok);
  t.join();
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Chan, ManyProducersManyConsumers) {
  Chan<int> ch(8);
  std::atomic<long> sum{0};
  WaitGroup producers, consumers;
  for (int p = 0; p < 4; ++p) {
    producers.Add();
    ASSERT_FALSE(Go([&, p] {
      for (int i = 1; i <= 1000; ++i) ch.Send(p * 1000 + i);
      producers.Done();
    }));
  }
  for (int c = 0; c < 4; ++c) {
    consumers.Add();
    ASSERT_FALSE(Go([&] {
      int v;
      while (ch.Recv(v) == ChanStatus::Ok) sum += v;
      consumers.Done();
    }));
  }
  producers.Wait();
  ch.Close();
  ASSERT_TRUE(consumers.Wait(DeadlineAfter(10s)));
  long want = 0;
  for (int p = 0; p < 4; ++p)
    for (int i = 1; i <= 1000; ++i) want += p * 1000 + i;
  EXPECT_EQ(sum.load(), want);
}

TEST(Signal, WaitAnyReturnsTheFirstFired) {
  std::vector<SignalPtr> sigs{NewSignal(), NewSignal(), NewSignal()};
  EXPECT_EQ(WaitAny(sigs, DeadlineAfter(10ms)), -1);
  // Fired while the wait runs or just before it begins.
  auto begun = NewSignal();
  ASSERT_FALSE(Go([s = sigs[1], begun] {
    begun->Wait(DeadlineAfter(10s));
    s->Fire();
  }));
  begun->Fire();
  EXPECT_EQ(WaitAny(sigs, DeadlineAfter(5s)), 1);
  EXPECT_FALSE(sigs[1]->Fire());
  sigs[2]->Fire();
  int first = WaitAny(sigs);
  EXPECT_TRUE(first == 1 || first == 2);
}

TEST(Signal, CallbacksRunOnceAndCanBeRemoved) {
  Signal s;
  int a = 0, b = 0;
  s.OnFire([&] { a++; });
  auto id = s.OnFire([&] { b++; });
  EXPECT_TRUE(s.RemoveCallback(id));
  s.Fire();
  s.Fire();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(s.OnFire([&] { b++; }), 0u);  // already fired: runs at once
  EXPECT_EQ(b, 1);
}

TEST(Signal, CvWakerWakesTheWaitAndLetsItsObjectGo) {
  {
    std::mutex mu;
    std::condition_variable cv;
    auto done = NewSignal();
    std::thread firer([&] { done->Fire(); });
    CvWaker waker(done, mu, cv);
    std::unique_lock lk(mu);
    while (!done->Fired()) cv.wait(lk);
    lk.unlock();
    waker.Detach();
    firer.join();
  }
  // The waiting object is freed as soon as the waker detaches, while the
  // signal may be firing on another thread (the sanitizers watch the rest).
  for (int i = 0; i < 500; ++i) {
    struct waiter {
      std::mutex mu;
      std::condition_variable cv;
    };
    auto w = std::make_unique<waiter>();
    auto done = NewSignal();
    std::thread firer([done] { done->Fire(); });
    {
      CvWaker waker(done, w->mu, w->cv);
    }
    w.reset();
    firer.join();
  }
}

TEST(Once, RunsOnceAcrossThreads) {
  Once once;
  std::atomic<int> runs{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { once.Do([&] { runs++; }); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(once.Done());
}

TEST(WaitGroup, WaitTimesOut) {
  WaitGroup wg;
  wg.Add(1);
  EXPECT_FALSE(wg.Wait(DeadlineAfter(10ms)));
  wg.Done();
  EXPECT_TRUE(wg.Wait(DeadlineAfter(10ms)));
}

TEST(Go, ATaskThatThrowsDoesNotEndTheProcess) {
  Signal after;
  ASSERT_FALSE(Go([] { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(Go([&] { after.Fire(); }));
  EXPECT_TRUE(after.Wait(DeadlineAfter(5s)));
}

TEST(Go, ATaskThatCannotStartIsAnErrorAndDoesNotRun) {
  std::atomic<bool> ran{false};
  detail::FailNextGoForTesting(1);
  Error e = Go([&] { ran = true; });
  EXPECT_TRUE(Is(e, ErrNoTask));
  EXPECT_TRUE(e.HasKind(ErrorKind::Temporary));
  Signal after;
  ASSERT_FALSE(Go([&] { after.Fire(); }));
  EXPECT_TRUE(after.Wait(DeadlineAfter(5s)));
  EXPECT_FALSE(ran.load());
}

// A task's captures are gone once it no longer counts as running, even
// though its thread lives on to take the next task.
TEST(Go, ATaskEndsWithItsCapturesWhileItsThreadStaysForTheNext) {
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  auto started = std::make_shared<Signal>(), release = std::make_shared<Signal>();
  ASSERT_FALSE(Go([owned = std::move(owned), started, release] {
    started->Fire();
    release->Wait(DeadlineAfter(10s));
  }));
  ASSERT_TRUE(started->Wait(DeadlineAfter(10s)));
  EXPECT_GE(RunningTasks(), 1u);
  EXPECT_FALSE(watch.expired());
  release->Fire();
  // Well before an idle thread gives up (which would free them too): each
  // look waits for a task to end, this one or another.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!watch.expired() && std::chrono::steady_clock::now() < until) {
    detail::WaitForRunningTasksForTesting(RunningTasks() - 1, std::chrono::steady_clock::now() + 10ms);
  }
  EXPECT_TRUE(watch.expired());
}

// A number per thread, never given twice (the system's thread ids are
// reused once a thread has exited).
int threadSerial() {
  static std::atomic<int> next{0};
  thread_local int serial = next.fetch_add(1);
  return serial;
}

// Tasks started one after another run on a handful of threads, not one
// thread each; a task that throws leaves its thread fit for the next.
TEST(Go, TasksOneAfterAnotherReuseThreads) {
  std::set<int> threads;
  for (int i = 0; i < 50; i++) {
    // What the task touches outlives this turn of the loop: the task still
    // runs (and may throw) after it has answered.
    struct Turn {
      Signal done;
      std::atomic<int> id{-1};
    };
    auto turn = std::make_shared<Turn>();
    const bool fail = i % 2;
    ASSERT_FALSE(Go([turn, fail] {
      turn->id = threadSerial();
      turn->done.Fire();
      if (fail) throw std::runtime_error("boom");
    }));
    ASSERT_TRUE(turn->done.Wait(DeadlineAfter(10s)));
    threads.insert(turn->id.load());
    // The thread goes idle just after its task: give it the moment.
    detail::WaitForRunningTasksForTesting(0, std::chrono::steady_clock::now() + 100ms);
  }
  EXPECT_LT(threads.size(), 25u);
}

// Many tasks at once each get a thread: none waits for another to end.
TEST(Go, TasksAtOnceRunSideBySide) {
  constexpr int kTasks = 40;
  struct State {
    std::atomic<int> in{0};
    Signal all;
  };
  auto st = std::make_shared<State>();
  for (int i = 0; i < kTasks; i++) {
    ASSERT_FALSE(Go([st] {
      if (st->in.fetch_add(1) + 1 == kTasks) st->all.Fire();
      st->all.Wait(DeadlineAfter(10s));
    }));
  }
  EXPECT_TRUE(st->all.Wait(DeadlineAfter(10s)));
}

// Past the cap Go fails at once with ErrNoTask, and succeeds again once a
// task has ended. The cap is lowered to what runs now plus a few, so the
// case starts a handful of threads, not hundreds.
TEST(Go, PastTheCapATaskIsRefusedUntilOneEnds) {
  struct Held {
    Signal release;
    std::atomic<int> running{0};
  };
  auto held = std::make_shared<Held>();
  // Tasks other cases left may still be on their way out: let them go first
  // (when they do not, the loop below fills the room they leave too).
  detail::WaitForRunningTasksForTesting(0, std::chrono::steady_clock::now() + 5s);
  const size_t old = detail::SetMaxRunningTasksForTesting(RunningTasks() + 3);
  auto restore = Defer([&] {
    held->release.Fire();
    detail::SetMaxRunningTasksForTesting(old);
  });
  Error refused;
  int started = 0;
  for (; started < int(kMaxRunningTasks); ++started) {
    refused = Go([held] {
      held->running++;
      held->release.Wait(DeadlineAfter(10s));
    });
    if (refused) break;
  }
  ASSERT_TRUE(refused) << "no refusal";
  EXPECT_GE(started, 3);
  EXPECT_TRUE(Is(refused, ErrNoTask)) << refused.Text();
  EXPECT_TRUE(refused.HasKind(ErrorKind::Temporary));
  EXPECT_NE(refused.Text().find("tasks are running already"), std::string::npos) << refused.Text();
  size_t before = RunningTasks();
  held->release.Fire();
  ASSERT_TRUE(detail::WaitForRunningTasksForTesting(before - size_t(started),
                                                    std::chrono::steady_clock::now() + 10s));
  Signal ran;
  ASSERT_FALSE(Go([&] { ran.Fire(); }));
  EXPECT_TRUE(ran.Wait(DeadlineAfter(10s)));
}

// The tasks of one thread see the failures asked for on it, and no other.
TEST(Go, FailuresAskedForOnOneThreadStayThere) {
  detail::FailNextGoOnThisThreadForTesting(1);
  Error other;
  std::thread t([&] { other = Go([] {}); });
  t.join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(Is(Go([] {}), ErrNoTask));
  EXPECT_FALSE(Go([] {}));
}

TEST(Defer, RunsOnEveryWayOutUnlessDismissed) {
  std::vector<std::string> ran;
  {
    auto a = Defer([&] { ran.push_back("a"); });
    auto b = Defer([&] { ran.push_back("b"); });
    auto c = Defer([&] { ran.push_back("dismissed"); });
    c.Dismiss();
    auto moved = std::move(a);  // runs once, from its new owner
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  try {
    auto d = Defer([&] { ran.push_back("unwound"); });
    auto e = Defer([] { throw std::runtime_error("an action that faults ends in the guard"); });
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ran.back(), "unwound");
}

}  // namespace
}  // namespace zantor::runtime
