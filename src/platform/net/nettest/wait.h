// Waits for tests, for the moments no Signal, Chan or WaitGroup announces:
// a state another thread or process reaches (a counter, a peer's socket, a
// line in its log) is polled until a deadline, and a failure says what never
// came. A test that can wait on an event of the runtime does that instead.
//
//   ASSERT_TRUE(Eventually([&] { return server.Requests() == 2; }, "the second request"));
//
// Every wait here runs on real time (steady_clock), never on the runtime's
// clock: a test may hold a ManualClock that stands still while it waits.
// The limits are far past what a slow, loaded machine needs; they only end
// a wait for something that never comes.
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/clock.h"
#include "runtime/task.h"

namespace zantor::platform::net::nettest {

inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(20);

// Polls cond until it holds or limit passes. The pause between looks grows
// from a tenth of a millisecond to ten, so a cheap condition is seen at once
// and a costly one (a connect to a peer's port) is not tried in a busy loop.
template <class F>
::testing::AssertionResult Eventually(F&& cond, std::string_view what,
                                      std::chrono::milliseconds limit = kWaitLimit) {
  const auto start = std::chrono::steady_clock::now();
  std::chrono::microseconds pause(100);
  for (;;) {
    if (cond()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() - start >= limit) break;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  if (cond()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what
                                       << ", which never came";
}

// Moves a manual clock on by step at a time until cond holds, for a
// component whose timed wait is armed by a thread of its own: no single move
// is known to be enough, since the wait may start after it. Between moves
// the component's threads get to run (cond is looked at for a moment).
template <class F>
::testing::AssertionResult AdvanceUntil(runtime::ManualClock& clock, runtime::Duration step, F&& cond,
                                        std::string_view what, std::chrono::milliseconds limit = kWaitLimit) {
  const auto start = std::chrono::steady_clock::now();
  while (!cond()) {
    if (std::chrono::steady_clock::now() - start >= limit) {
      return ::testing::AssertionFailure() << "moved the clock for " << limit.count() << " ms waiting for "
                                           << what << ", which never came";
    }
    clock.Advance(step);
    // Up to a millisecond for the component to act on the move.
    for (int i = 0; i < 10 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return ::testing::AssertionSuccess();
}

// Waits until no more tasks run than n (runtime::RunningTasks, taken before
// the component started): everything it set going has ended. Tasks of other
// tests that end meanwhile can make the wait end early, so a test waits for
// what must happen by itself first; then "nothing more happened" after this
// wait can miss a fault, never invent one.
inline ::testing::AssertionResult TasksBackTo(size_t n, std::chrono::milliseconds limit = kWaitLimit) {
  auto r = Eventually([&] { return runtime::RunningTasks() <= n; }, "the tasks to end", limit);
  if (!r) r << " (" << runtime::RunningTasks() << " tasks, " << n << " before)";
  return r;
}

// The calling thread's id in the kernel, for Blocked.
inline pid_t ThreadId() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

namespace detail {

// The scheduler state of a thread of this process ('R', 'S', ...), and what
// it waits in ("syscall": the call and its arguments); state 0 when the
// thread has ended.
struct ThreadState {
  char state = 0;
  std::string syscall;
};

inline ThreadState threadState(pid_t tid) {
  ThreadState out;
  std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return out;
  // "tid (name) S ...": the name may hold spaces and parentheses.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return out;
  out.state = line[close + 2];
  std::ifstream sc(dir + "/syscall");
  std::getline(sc, out.syscall);
  return out;
}

}  // namespace detail

// Waits until the thread whose kernel id tid holds (0 while that thread has
// not told it yet) sleeps in the kernel: the call it made has blocked (on a
// socket's poll, a condition variable, a pipe), so what the test does next
// meets a blocked call, not one still on its way in. Sleeping means seen
// asleep twice, a millisecond apart, in the same wait: a thread that only
// waited a moment for a lock on its way is not taken for blocked. Fails when
// the thread ends first (the call did not block).
inline ::testing::AssertionResult Blocked(const std::atomic<pid_t>& tid, std::string_view what,
                                          std::chrono::milliseconds limit = kWaitLimit) {
  detail::ThreadState last;
  // Whether last was read for the thread: the id may be told between the
  // look below and the check for an ended thread, and a state never read
  // is not an ended thread.
  bool looked = false;
  auto asleep = [&] {
    pid_t t = tid.load();
    if (t == 0) return false;
    looked = true;
    detail::ThreadState first = detail::threadState(t);
    last = first;
    if (first.state != 'S') return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    last = detail::threadState(t);
    return last.state == 'S' && last.syscall == first.syscall;
  };
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (asleep()) return ::testing::AssertionSuccess();
    if (looked && last.state == 0) {
      return ::testing::AssertionFailure() << what << ": the thread ended without blocking";
    }
    if (std::chrono::steady_clock::now() - start >= limit) {
      return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what
                                           << " (a thread that blocks), which never came";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Blocked for every thread of ids but the calling one: for a worker that
// must know the others wait for what it is doing (a shared build, a close
// in progress) before it finishes.
inline ::testing::AssertionResult OthersBlocked(std::span<std::atomic<pid_t>> ids, std::string_view what,
                                                std::chrono::milliseconds limit = kWaitLimit) {
  const pid_t self = ThreadId();
  for (auto& id : ids) {
    if (id.load() == self) continue;
    if (auto r = Blocked(id, what, limit); !r) return r;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zantor::platform::net::nettest
