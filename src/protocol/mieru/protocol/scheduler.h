// Decides whether the multiplexer may still place new sessions on an
// underlay, and when an underlay without sessions has been idle long enough
// to close. It looks only at when dials touched the underlay and when it
// stopped taking new sessions.
#pragma once

#include <chrono>
#include <mutex>

#include "runtime/clock.h"

namespace zantor::protocol::mieru::protocol {

class ScheduleController {
 public:
  // False (nothing changes) once the disable time has passed.
  bool IncPending();
  void DecPending();
  runtime::TimePoint DisableTime();
  bool IsDisabled();
  bool Idle();
  bool TryDisableIdle();
  // Disables at now + d; a negative d, or a disable time already set, does
  // nothing (a disable time is never moved).
  void SetRemainingTime(runtime::Duration d);
  int Pending();

 private:
  std::mutex mu_;
  int pending_ = 0;
  runtime::TimePoint lastScheduleTime_{};
  runtime::TimePoint disableTime_{};
};

}  // namespace zantor::protocol::mieru::protocol
