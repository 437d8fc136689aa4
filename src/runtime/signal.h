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

// WaitAny waits for the first of several signals to fire. Returns the index
// of a fired signal, or -1 when the deadline passed first.
int WaitAny(std::span<const SignalPtr> signals, TimePoint deadline = kNoDeadline);

}  // namespace zantor::runtime
