// Steady time for deadlines and timers. Wall time is only used where the
// engine asks for it (its own clock, EngineTime).
//
// The runtime reads time through Now(). A test may install a ManualClock,
// which stands still until the test advances it: timers (AfterFunc, AtFunc),
// context deadlines and the deadline waits of Signal, WaitAny, Chan and
// WaitGroup then follow it, so a test of a 300 ms race or a 90 s idle
// timeout runs at once and the same way every time. Socket deadlines follow
// it too (their poll looks again every millisecond while it is installed).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zantor::runtime {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// "No deadline": the far future.
inline constexpr TimePoint kNoDeadline = TimePoint::max();

TimePoint Now();

// now + d without overflowing past kNoDeadline.
inline TimePoint DeadlineAfter(Duration d) {
  TimePoint now = Now();
  if (d > kNoDeadline - now) return kNoDeadline;
  return now + d;
}

// A clock for tests. While one exists it is the runtime's clock; it starts at
// the real time of its making and moves only by Advance. One at a time.
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint Now() const;
  // Moves time on by d, then waits until every timer that became due has run
  // (a callback that arms a timer already due runs too).
  void Advance(Duration d);

 private:
  // An atomic, not a lock: Now() runs under many callers' locks, and a lock
  // here would order it after each of them.
  std::atomic<Duration::rep> now_;
};

namespace detail {

// True while a ManualClock is installed.
bool ManualClockInstalled();

// cv.wait_until on the runtime's clock: true when pred holds. Under a manual
// clock the wait looks again every millisecond of real time, since nothing
// notifies the condition when the test moves time.
template <class Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline, Pred pred) {
  if (!ManualClockInstalled()) return cv.wait_until(lk, deadline, pred);
  while (!pred()) {
    if (Now() >= deadline) return pred();
    cv.wait_for(lk, std::chrono::milliseconds(1));
  }
  return true;
}

// The timer thread's side of Advance (timer.cpp).
void WakeTimers();
void SettleTimers();

}  // namespace detail

}  // namespace zantor::runtime
