// Steady time for deadlines and timers. Wall time is only used where the
// engine asks for it (its own clock, EngineTime).
#pragma once

#include <chrono>

namespace zantor::runtime {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// "No deadline": the far future.
inline constexpr TimePoint kNoDeadline = TimePoint::max();

inline TimePoint Now() {
  return Clock::now();
}

// now + d without overflowing past kNoDeadline.
inline TimePoint DeadlineAfter(Duration d) {
  TimePoint now = Now();
  if (d > kNoDeadline - now) return kNoDeadline;
  return now + d;
}

}  // namespace zantor::runtime
