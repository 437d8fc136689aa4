/*
 * Holds the process-wide offset as one atomic count of nanoseconds and adds it to the system clock
 * on each request for the time.
 */
#include "ntp/time.h"

#include <atomic>
#include <cstdint>

namespace zantor::ntp {

namespace {
std::atomic<int64_t> offsetNs{0};
}  // namespace

Time EngineTime() {
  // The cast drops any part finer than the clock's own tick.
  return std::chrono::system_clock::now() + std::chrono::duration_cast<Time::duration>(Offset());
}

std::chrono::nanoseconds Offset() {
  return std::chrono::nanoseconds(offsetNs.load(std::memory_order_relaxed));
}

void SetOffset(std::chrono::nanoseconds d) {
  offsetNs.store(d.count(), std::memory_order_relaxed);
}

}  // namespace zantor::ntp
