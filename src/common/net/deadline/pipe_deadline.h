// PipeDeadline: a deadline as a waitable signal, shared by the read-deadline
// emulation and the in-memory pipe.
//
// The signal is set once the deadline has passed and stays set until Set
// replaces it. A waiter takes the current signal from Wait and waits on that
// one: moving or clearing the deadline keeps an unset signal, so the waiter
// sees the change, and bringing it forward to the past sets it at once.
// Timers come from the shared timer thread.
#pragma once

#include <mutex>

#include "runtime/clock.h"
#include "runtime/signal.h"
#include "runtime/timer.h"

namespace zantor::common::net::deadline {

class PipeDeadline {
 public:
  // No deadline: no timer and a fresh, unset signal.
  PipeDeadline();
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;

  // Sets the deadline; runtime::kNoDeadline clears it.
  void Set(runtime::TimePoint t);
  // The current signal.
  runtime::SignalPtr Wait() const;

 private:
  mutable std::mutex mu_;
  runtime::TimerPtr timer_;
  runtime::SignalPtr cancel_;
};

// The pipe's and the emulation's "no deadline" value. The zero time point
// counts as none too, as callers that cleared a deadline with a default
// value expect.
inline bool IsNoDeadline(runtime::TimePoint t) {
  return t == runtime::kNoDeadline || t == runtime::TimePoint{};
}

}  // namespace zantor::common::net::deadline
