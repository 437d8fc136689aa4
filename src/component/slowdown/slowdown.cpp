/*
 * Computes the back-off times and does the waiting for Do, which calls Wait once failures pile up.
 * Each Wait takes the next attempt number, turns it into a time and sleeps until a timer or the
 * context ends it.
 */
#include "component/slowdown/slowdown.h"

#include <cmath>
#include <limits>
#include <random>

#include "runtime/signal.h"
#include "runtime/timer.h"

namespace zantor::component::slowdown {

using namespace std::chrono_literals;

namespace {

double random53() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<double>(rng() >> 11) / static_cast<double>(uint64_t{1} << 53);
}

}  // namespace

Nanos Backoff::ForAttempt(double n) const {
  Nanos min = Min < 1ns ? Nanos(100ms) : Min;
  Nanos max = Max < 1ns ? Nanos(10s) : Max;
  if (min >= max) return max;
  double factor = Factor <= 0 ? 2 : Factor;
  double minf = static_cast<double>(min.count());
  double d = minf * std::pow(factor, n);
  // Spreads the wait between the minimum and d: with 10 ms, factor 2 and n = 2, d is 40 ms and the
  // result falls in 10 to 40 ms.
  if (Jitter) d = random53() * (d - minf) + minf;
  // The negated test also catches NaN, which a zero random factor times infinity would give.
  if (!(d <= static_cast<double>(std::numeric_limits<int64_t>::max()))) return max;
  Nanos dur(static_cast<int64_t>(d));
  if (dur < min) return min;
  if (dur > max) return max;
  return dur;
}

std::unique_ptr<SlowDown> SlowDown::New() {
  auto b = std::make_unique<Backoff>(2, true, 10ms, 1s);
  auto s = std::make_unique<SlowDown>(b.get());
  s->owned_ = std::move(b);
  return s;
}

runtime::Error SlowDown::Wait(const runtime::Context& ctx) {
  uint64_t n = backoff_->attempt.fetch_add(1);
  auto fired = runtime::NewSignal();
  auto timer =
      runtime::AfterFunc(std::chrono::duration_cast<runtime::Duration>(backoff_->ForAttempt(double(n))),
                         [fired] { fired->Fire(); });
  runtime::SignalPtr both[] = {fired, ctx.Done()};
  runtime::WaitAny(both);
  timer->Stop();
  // An ended context wins even when the back-off has run out too (a
  // thread held up past the wait sees both): the caller asked to stop.
  return ctx.Err();
}

}  // namespace zantor::component::slowdown
