#include "runtime/task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace zantor::runtime {

const Error ErrNoTask = Error::New("cannot start a task", Kinds(ErrorKind::Temporary));

namespace {

std::atomic<int> failNext{0};
thread_local int failNextHere = 0;
std::atomic<size_t> running{0};
std::atomic<size_t> maxRunning{kMaxRunningTasks};

// Woken as tasks end while a test waits for them.
std::atomic<int> countWaiters{0};
std::mutex& countMu() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::condition_variable& countCv() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}

// Idle threads beyond this many exit at once; an idle thread that gets no
// task for kIdleFor exits too.
constexpr size_t kMaxIdle = 64;
constexpr auto kIdleFor = std::chrono::seconds(10);

// An idle thread waits on its own condition, so handing over a task wakes
// exactly one thread.
struct idleThread {
  std::condition_variable cv;
  std::function<void()> task;
  bool handed = false;
};

struct threadPool {
  std::mutex mu;
  std::vector<idleThread*> idle;  // the most recently idle last: its stack is warm
};

// Never destroyed: idle threads may still wait on it while the process exits.
threadPool& pool() {
  static threadPool* p = new threadPool;
  return *p;
}

void runOne(std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    // The task boundary: a fault inside a task ends that task only.
  }
  // What the task captured goes now, not when the thread next runs a task.
  fn = nullptr;
  // Sequentially consistent, with the waiter's side: either it sees the
  // lower count or this sees it waiting.
  running.fetch_sub(1);
  if (countWaiters.load() > 0) {
    std::lock_guard lk(countMu());
    countCv().notify_all();
  }
}

void threadMain(std::function<void()> fn) {
  idleThread self;
  threadPool& p = pool();
  for (;;) {
    runOne(fn);
    std::unique_lock lk(p.mu);
    if (p.idle.size() >= kMaxIdle) return;
    p.idle.push_back(&self);
    if (!self.cv.wait_for(lk, kIdleFor, [&] { return self.handed; })) {
      // Nobody took this thread in time (a hand-over sets handed under the
      // lock, so it cannot still be on its way).
      p.idle.erase(std::find(p.idle.begin(), p.idle.end(), &self));
      return;
    }
    self.handed = false;
    fn = std::move(self.task);
  }
}

}  // namespace

void detail::FailNextGoForTesting(int n) {
  failNext.store(n);
}

void detail::FailNextGoOnThisThreadForTesting(int n) {
  failNextHere = n;
}

size_t detail::SetMaxRunningTasksForTesting(size_t n) {
  return maxRunning.exchange(n);
}

bool detail::WaitForRunningTasksForTesting(size_t n, std::chrono::steady_clock::time_point deadline) {
  countWaiters.fetch_add(1);
  bool ok;
  {
    std::unique_lock lk(countMu());
    ok = countCv().wait_until(lk, deadline, [&] { return running.load() <= n; });
  }
  countWaiters.fetch_sub(1);
  return ok;
}

size_t RunningTasks() {
  return running.load(std::memory_order_acquire);
}

Error Go(std::function<void()> fn) {
  if (failNextHere > 0) {
    --failNextHere;
    return ErrNoTask;
  }
  for (int n = failNext.load(); n > 0;) {
    if (failNext.compare_exchange_weak(n, n - 1)) return ErrNoTask;
  }
  // Counted in before it starts, so tasks started at once from many threads
  // cannot pass the cap together.
  for (size_t n = running.load(std::memory_order_acquire);;) {
    size_t limit = maxRunning.load(std::memory_order_relaxed);
    if (n >= limit) {
      return Error::WithCause(fmt::format("cannot start a task: {} tasks are running already", n), ErrNoTask,
                              Kinds(ErrorKind::Temporary));
    }
    if (running.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) break;
  }
  {
    threadPool& p = pool();
    std::lock_guard lk(p.mu);
    if (!p.idle.empty()) {
      idleThread* t = p.idle.back();
      p.idle.pop_back();
      t->task = std::move(fn);
      t->handed = true;
      // Notified under the lock: the thread cannot leave (and take its
      // condition with it) before it has seen the hand-over.
      t->cv.notify_one();
      return {};
    }
  }
  try {
    std::thread(threadMain, std::move(fn)).detach();
    return {};
  } catch (const std::system_error& e) {
    running.fetch_sub(1, std::memory_order_acq_rel);
    return Error::WithCause(std::string("cannot start a task: ") + e.what(), ErrNoTask,
                            Kinds(ErrorKind::Temporary));
  } catch (...) {
    running.fetch_sub(1, std::memory_order_acq_rel);
    return ErrNoTask;
  }
}

}  // namespace zantor::runtime
