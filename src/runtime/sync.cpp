/*
 * Implements a counter that wakes its waiters at zero and a guard that runs a function once.
 */
#include "runtime/sync.h"

namespace zantor::runtime {

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

bool WaitGroup::Wait(TimePoint deadline) {
  std::unique_lock lk(mu_);
  if (deadline == kNoDeadline) {
    cv_.wait(lk, [&] { return count_ == 0; });
    return true;
  }
  return detail::WaitUntil(cv_, lk, deadline, [&] { return count_ == 0; });
}

void Once::Do(const std::function<void()>& fn) {
  std::lock_guard lk(mu_);
  if (done_) return;
  done_ = true;
  // Runs under mu_, so other callers wait until fn has finished; fn must not use this Once itself.
  fn();
}

bool Once::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

}  // namespace zantor::runtime
