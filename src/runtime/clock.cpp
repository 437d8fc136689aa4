#include "runtime/clock.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace zantor::runtime {
namespace {

std::atomic<ManualClock*> manual{nullptr};
// Held while a manual clock is read through Now() and while one goes away:
// a thread that saw the clock installed never reads it after its end.
std::mutex installMu;

}  // namespace

TimePoint Now() {
  if (manual.load(std::memory_order_acquire)) {
    std::lock_guard lk(installMu);
    if (ManualClock* c = manual.load(std::memory_order_acquire)) return c->Now();
  }
  return Clock::now();
}

ManualClock::ManualClock() : now_(Clock::now().time_since_epoch().count()) {
  ManualClock* none = nullptr;
  // Two at once would make each test's time the other's: a fault of the test.
  if (!manual.compare_exchange_strong(none, this)) std::abort();
  detail::WakeTimers();
}

ManualClock::~ManualClock() {
  {
    std::lock_guard lk(installMu);
    manual.store(nullptr, std::memory_order_release);
  }
  // Timers armed on the manual time are now in the past of the real clock
  // or far ahead of it; either way the timer thread looks again.
  detail::WakeTimers();
}

TimePoint ManualClock::Now() const {
  return TimePoint(Duration(now_.load(std::memory_order_acquire)));
}

void ManualClock::Advance(Duration d) {
  now_.fetch_add(d.count(), std::memory_order_acq_rel);
  detail::SettleTimers();
}

namespace detail {

bool ManualClockInstalled() {
  return manual.load(std::memory_order_acquire) != nullptr;
}

}  // namespace detail
}  // namespace zantor::runtime
