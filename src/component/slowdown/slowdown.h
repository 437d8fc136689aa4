// Back-off after repeated failures: the first eleven consecutive failures
// cost nothing, from the twelfth attempt on each attempt first waits a
// growing, jittered time, and one success clears both counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::component::slowdown {

using Nanos = std::chrono::nanoseconds;

struct Backoff {
  std::atomic<uint64_t> attempt{0};
  double Factor = 0;
  bool Jitter = false;
  Nanos Min{0};
  Nanos Max{0};

  Backoff() = default;
  Backoff(double factor, bool jitter, Nanos min, Nanos max)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}

  Nanos ForAttempt(double attempt) const;
  void Reset() { attempt.store(0); }
};

class SlowDown {
 public:
  explicit SlowDown(Backoff* b) : backoff_(b) {}
  // The engine's values: factor 2, jitter, 10 ms to 1 s.
  static std::unique_ptr<SlowDown> New();

  // Waits the next back-off, or until ctx ends (its error).
  runtime::Error Wait(const runtime::Context& ctx);

  std::atomic<int64_t> errTimes{0};
  Backoff& backoff() { return *backoff_; }

 private:
  Backoff* backoff_;
  std::unique_ptr<Backoff> owned_;
};

// Runs op under s: waits first after more than ten consecutive failures.
template <class T>
runtime::Result<T> Do(SlowDown& s, const runtime::Context& ctx,
                      const std::function<runtime::Result<T>()>& op) {
  if (s.errTimes.load() > 10) {
    if (runtime::Error e = s.Wait(ctx)) return e;
  }
  runtime::Result<T> r = op();
  if (r.ok()) {
    s.errTimes.store(0);
    s.backoff().Reset();
  } else {
    s.errTimes.fetch_add(1);
  }
  return r;
}

}  // namespace zantor::component::slowdown
