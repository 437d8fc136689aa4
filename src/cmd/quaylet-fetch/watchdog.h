// The request's deadline, kept whatever the fetch does. The fetch ends by
// its own timeout wherever every step on its way honours its context; a step
// that does not (a dial stuck in the system, a close that waits, a callback
// of the shared timer thread that blocks) would hold the answer back for as
// long as it takes. The watchdog is a task of its own that does not depend on
// any of them: past the deadline and a short grace it writes the timeout
// answer in the run's place, and the tool ends the process.
//
// A signal ends the fetch through its context, which again holds only where
// every step honours it: the watchdog's deadline then comes forward to the
// signal and the grace.
//
// Exactly one answer line, ever: the run and the watchdog agree through one
// atomic which of them writes it. The run claims it before its first byte
// goes out; from then on the watchdog stays silent, however long a large
// answer takes to write into a slow pipe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "runtime/error.h"

namespace quaylet {

// How long past the fetch's deadline the watchdog waits before it answers.
// The run's own way to its timeout answer (the timer fires, the context
// ends, its connections close, the HTTP client and the proxy return) takes
// a few milliseconds, so the run still answers for itself wherever it can;
// and the answer still comes well within a tenth of a second of timeoutMs
// when a step ignores its context, on a loaded machine too, where waking
// the watchdog's own thread takes some milliseconds more. Which of the two
// answers does not change the answer: see BodyBegun.
inline constexpr std::chrono::milliseconds kWatchdogGrace{50};

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // expire gets the timeout answer line, newline included, when the
  // watchdog takes the answer over. It runs on the watchdog's own task and
  // should need neither the heap nor a lock that a blocked task may hold:
  // in the tool it writes the line and ends the process.
  explicit Watchdog(std::function<void(std::string_view line)> expire);
  // Stops the task and waits for it to end.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the watchdog's task. At deadline, unless the run has begun its
  // answer by then, it takes the answer over: NETWORK "The request could not
  // be completed" ("The response could not be read" once BodyBegun was
  // called), with elapsedMs counted from start. The error (ErrNoTask)
  // when the task cannot start; nothing is armed then. Once per watchdog.
  zantor::runtime::Error Arm(Clock::time_point start, Clock::time_point deadline);

  // A signal came: the deadline comes forward to now and the grace, unless
  // it is sooner already. Needs neither the heap nor a lock, so the task
  // that watches for signals can call it whatever the others hold.
  void Hasten();

  // The response's head has come and its body is being read: from now on a
  // timeout answers as the run's own would, with a body read that failed.
  // Needs neither the heap nor a lock.
  void BodyBegun();

  // The run's claim, made before each piece of its answer goes out: true
  // when the answer is the run's to write (the watchdog has not taken it,
  // and now never will). False once the watchdog has taken it: the run then
  // writes nothing and leaves the end of the process to the watchdog.
  bool ClaimForRun();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quaylet
