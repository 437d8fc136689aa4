// One shared timer thread for the whole process: AfterFunc(d, fn) runs fn on
// that thread once d has passed, unless the timer is stopped first. Callbacks
// must be short and must not block (hand heavier work to Go()).
#pragma once

#include <functional>
#include <memory>

#include "runtime/clock.h"
#include "runtime/error.h"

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

// AfterFunc and AtFunc never throw. The timer thread starts with the first
// timer; when no thread can be started then, the timer stays armed and fires
// once a later call gets the thread going.
TimerPtr AfterFunc(Duration d, std::function<void()> fn);
TimerPtr AtFunc(TimePoint when, std::function<void()> fn);

// Starts the timer thread unless it runs already; ErrNoTask (as Go returns
// it) when the system refuses the thread. Work that must keep a deadline
// calls it before arming one, and gives up on an error, since no timer
// would fire. Once started, the thread runs until the process exits.
[[nodiscard]] Error StartTimers();

namespace detail {
// Tests: the next n attempts to start the timer thread fail, as if no thread
// could be started. Only a process whose timer thread has not started yet
// sees them.
void FailNextTimerStartForTesting(int n);
}  // namespace detail

}  // namespace zantor::runtime
