// One shared timer thread for the whole process: AfterFunc(d, fn) runs fn on
// that thread once d has passed, unless the timer is stopped first. Callbacks
// must be short and must not block (hand heavier work to Go()).
#pragma once

#include <functional>
#include <memory>

#include "runtime/clock.h"

namespace zantor::runtime {

class Timer {
 public:
  virtual ~Timer() = default;
  // Stops the timer; true when it was pending, so fn will not run.
  virtual bool Stop() = 0;
  // Re-arms the timer to fire after d; true when it was still pending.
  virtual bool Reset(Duration d) = 0;
};

using TimerPtr = std::shared_ptr<Timer>;

TimerPtr AfterFunc(Duration d, std::function<void()> fn);
TimerPtr AtFunc(TimePoint when, std::function<void()> fn);

}  // namespace zantor::runtime
