// Single: concurrent callers share one run of an expensive function, and the
// outcome of the last run (value and error alike) is handed out again until
// `wait` has passed since that run finished.
//
// A run's outcome goes into its call record before the record's wait group
// is released, so every released waiter reads the final outcome. Waiters
// hold the call record themselves, so a Reset during a run does not pull it
// away from them.
//
// fn returns runtime::Result<T>; an error outcome carries an empty T. No
// exception leaves Do: one thrown by fn becomes the run's error, for the
// caller and for everyone waiting on the run, who would otherwise wait
// forever.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/result.h"
#include "runtime/sync.h"
#include "runtime/errorf.h"

namespace zantor::common::singledo {

// A kept outcome.
template <class T>
struct Result {
  T Val;
  runtime::Error Err;
  runtime::TimePoint Time;  // when the run finished (steady clock)
};

template <class T>
class Single {
 public:
  using Clock = std::function<runtime::TimePoint()>;

  explicit Single(runtime::Duration wait, Clock now = runtime::Now) : wait_(wait), now_(std::move(now)) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // (value, error, shared): shared is false for the caller whose call ran
  // fn, true for one that got a kept outcome or waited for another's run.
  template <class F>
  std::tuple<T, runtime::Error, bool> Do(F&& fn);

  // Forgets the run in flight and the kept outcome. A run under way still
  // completes for its own caller and its waiters, but is not kept.
  void Reset() {
    std::lock_guard lk(mux_);
    call_.reset();
    result_.reset();
  }

  // Tests: how many callers have joined a run in flight so far (each then
  // gets that run's outcome, whatever happens to the run meanwhile).
  int JoinedForTest() const { return joined_.load(); }

 private:
  struct call {
    call() { wg.Add(1); }
    runtime::WaitGroup wg;
    T val{};
    runtime::Error err;
  };

  std::mutex mux_;
  const runtime::Duration wait_;
  const Clock now_;
  std::shared_ptr<call> call_;
  std::shared_ptr<const Result<T>> result_;
  std::atomic<int> joined_{0};
};

template <class T>
template <class F>
std::tuple<T, runtime::Error, bool> Single<T>::Do(F&& fn) {
  std::unique_lock lk(mux_);
  if (result_ && now_() - result_->Time < wait_) {
    std::shared_ptr<const Result<T>> r = result_;
    lk.unlock();
    return {r->Val, r->Err, true};
  }
  result_.reset();
  if (std::shared_ptr<call> running = call_) {
    joined_++;
    lk.unlock();
    running->wg.Wait();
    return {running->val, running->err, true};
  }
  auto c = std::make_shared<call>();
  call_ = c;
  lk.unlock();

  try {
    runtime::Result<T> r = fn();
    if (r.ok()) {
      c->val = std::move(*r);
    } else {
      c->err = r.error();
    }
  } catch (const std::exception& e) {
    c->err = runtime::Errorf("single-flight run failed: {}", e.what());
  } catch (...) {
    c->err = runtime::Error::New("single-flight run failed");
  }
  c->wg.Done();

  lk.lock();
  if (call_ == c) {
    call_.reset();
    result_ = std::make_shared<const Result<T>>(Result<T>{c->val, c->err, now_()});
  }
  lk.unlock();
  return {c->val, c->err, false};
}

}  // namespace zantor::common::singledo
