#include "protocol/mieru/common/clock.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/clock.h"

namespace zantor::protocol::mieru::common {

namespace {

std::atomic<const WallSource*> source{nullptr};

// Replaced sources stay alive: a reader may still be calling one. Only tests
// replace the source, a handful of times per process.
std::mutex retiredMu;
std::vector<std::unique_ptr<const WallSource>>& retired() {
  static auto* v = new std::vector<std::unique_ptr<const WallSource>>();
  return *v;
}

}  // namespace

WallTime Now() {
  const WallSource* s = source.load(std::memory_order_acquire);
  if (s == nullptr) return std::chrono::system_clock::now();
  return (*s)();
}

WallSource SetWallSource(WallSource src) {
  const WallSource* next = src ? new WallSource(std::move(src)) : nullptr;
  const WallSource* prev = source.exchange(next, std::memory_order_acq_rel);
  if (!prev) return {};
  std::lock_guard lk(retiredMu);
  retired().emplace_back(prev);
  return *prev;
}

WallSource FollowRuntimeClock(WallTime start) {
  runtime::TimePoint base = runtime::Now();
  return [start, base] {
    return start + std::chrono::duration_cast<WallTime::duration>(runtime::Now() - base);
  };
}

}  // namespace zantor::protocol::mieru::common
