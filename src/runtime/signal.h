// Signal: a close-once event. Any number of threads may wait on it (with an
// optional deadline); callbacks registered before it fires run once, on the
// thread that fires it, outside the signal's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "runtime/clock.h"

namespace zantor::runtime {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal; returns false when it had fired already.
  bool Fire();
  bool Fired() const;
  // Waits until fired or until the deadline; returns Fired().
  bool Wait(TimePoint deadline = kNoDeadline) const;

  using CallbackId = uint64_t;
  // Registers fn to run when the signal fires. When it has fired already, fn
  // runs at once on this thread and 0 is returned.
  CallbackId OnFire(std::function<void()> fn);
  // Removes a callback; true when it was still pending (so it will not run).
  bool RemoveCallback(CallbackId id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  uint64_t nextId_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
};

using SignalPtr = std::shared_ptr<Signal>;
inline SignalPtr NewSignal() {
  return std::make_shared<Signal>();
}

// Wakes a wait on cv (notifying under mu) when a signal fires, for loops
// like `while (!ready && !done->Fired()) cv.wait(lk)`. A callback capturing
// the waiting object can still be running after RemoveCallback returns, and
// the object may be gone by then; once Detach (or the destructor) returns,
// no notification is running or will run, so mu and cv may go. Construct
// and detach it without holding mu: the notification takes mu.
class CvWaker {
 public:
  CvWaker(SignalPtr signal, std::mutex& mu, std::condition_variable& cv);
  ~CvWaker() { Detach(); }
  CvWaker(const CvWaker&) = delete;
  CvWaker& operator=(const CvWaker&) = delete;
  void Detach();

 private:
  struct target {
    std::mutex mu;
    std::mutex* waitMu;
    std::condition_variable* cv;
  };
  SignalPtr signal_;
  std::shared_ptr<target> target_;
  Signal::CallbackId id_ = 0;
};

// WaitAny waits for the first of several signals to fire. Returns the index
// of a fired signal, or -1 when the deadline passed first.
int WaitAny(std::span<const SignalPtr> signals, TimePoint deadline = kNoDeadline);

}  // namespace zantor::runtime
