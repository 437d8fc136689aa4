/*
 * Implements the one-shot event and two ways to wait on it: CvWaker ties a signal to somebody
 * else's condition variable, and WaitAny waits on several at once. Both register callbacks through
 * OnFire, and both keep what the callback touches in shared state, because it may still be running
 * after RemoveCallback returns.
 */
#include "runtime/signal.h"

#include <vector>

namespace zantor::runtime {

bool Signal::Fire() {
  std::map<CallbackId, std::function<void()>> cbs;
  {
    std::lock_guard lk(mu_);
    if (fired_) return false;
    fired_ = true;
    cbs.swap(callbacks_);
    // Notify under the lock: a woken waiter may destroy the signal as soon
    // as it sees fired_.
    cv_.notify_all();
  }
  // Runs from the local map, in order of registration, and touches no member, since the signal may
  // be gone by now.
  for (auto& [id, fn] : cbs) fn();
  return true;
}

bool Signal::Fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

bool Signal::Wait(TimePoint deadline) const {
  std::unique_lock lk(mu_);
  if (deadline == kNoDeadline) {
    cv_.wait(lk, [&] { return fired_; });
    return true;
  }
  return detail::WaitUntil(cv_, lk, deadline, [&] { return fired_; });
}

Signal::CallbackId Signal::OnFire(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!fired_) {
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs outside the lock, so fn may use this signal. Real ids start at 1, which leaves 0 to mean
  // that nothing was registered.
  fn();
  return 0;
}

bool Signal::RemoveCallback(CallbackId id) {
  std::lock_guard lk(mu_);
  return callbacks_.erase(id) > 0;
}

CvWaker::CvWaker(SignalPtr signal, std::mutex& mu, std::condition_variable& cv)
    : signal_(std::move(signal)), target_(std::make_shared<target>()) {
  target_->waitMu = &mu;
  target_->cv = &cv;
  id_ = signal_->OnFire([t = target_] {
    std::lock_guard lk(t->mu);
    if (!t->waitMu) return;
    // Holding the waiter's mutex keeps the notification from falling between its check of the
    // condition and its sleep, where it would be lost.
    std::lock_guard g(*t->waitMu);
    t->cv->notify_all();
  });
}

void CvWaker::Detach() {
  if (!target_) return;
  {
    // A notification running now ends before this returns; a later one
    // finds nothing to notify.
    std::lock_guard lk(target_->mu);
    target_->waitMu = nullptr;
    target_->cv = nullptr;
  }
  if (id_) signal_->RemoveCallback(id_);
  target_.reset();
}

int WaitAny(std::span<const SignalPtr> signals, TimePoint deadline) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<Waiter>();
  std::vector<Signal::CallbackId> ids(signals.size(), 0);
  for (size_t i = 0; i < signals.size(); ++i) {
    if (signals[i]->Fired()) {
      for (size_t j = 0; j < i; ++j) signals[j]->RemoveCallback(ids[j]);
      return static_cast<int>(i);
    }
    // If the signal fires just after the check above, the callback runs right here: woken is set,
    // the id stays 0 and the wait below ends at once.
    ids[i] = signals[i]->OnFire([w] {
      {
        std::lock_guard lk(w->mu);
        w->woken = true;
      }
      w->cv.notify_all();
    });
  }
  {
    std::unique_lock lk(w->mu);
    if (deadline == kNoDeadline) {
      w->cv.wait(lk, [&] { return w->woken; });
    } else {
      detail::WaitUntil(w->cv, lk, deadline, [&] { return w->woken; });
    }
  }
  int fired = -1;
  for (size_t i = 0; i < signals.size(); ++i) {
    if (ids[i]) signals[i]->RemoveCallback(ids[i]);
    if (fired < 0 && signals[i]->Fired()) fired = static_cast<int>(i);
  }
  return fired;
}

}  // namespace zantor::runtime
