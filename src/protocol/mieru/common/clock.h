// The wall clock of the Mieru code. Keys, segment time stamps, replay
// windows and metrics all follow wall time, and two peers agree only when
// their clocks do; tests need to stand at a chosen instant (the last
// millisecond before a key epoch turns, a peer two minutes ahead), so every
// Mieru read of wall time goes through Now() and a test may replace the
// source.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace zantor::protocol::mieru::common {

using WallTime = std::chrono::system_clock::time_point;
using WallSource = std::function<WallTime()>;

// The current wall time: the system clock unless a test set a source.
WallTime Now();

// Replaces the source (an empty one restores the system clock) and returns
// the one it replaced. For tests; safe while other threads read Now().
WallSource SetWallSource(WallSource src);

// A source that stands at start and then moves with the runtime's clock,
// so a test's ManualClock moves wall time too.
WallSource FollowRuntimeClock(WallTime start);

// Sets a source for the life of a scope, then puts the earlier one back.
class ScopedWallSource {
 public:
  explicit ScopedWallSource(WallSource src) : prev_(SetWallSource(std::move(src))) {}
  // Stands still at t.
  explicit ScopedWallSource(WallTime t) : ScopedWallSource(WallSource([t] { return t; })) {}
  ~ScopedWallSource() { SetWallSource(std::move(prev_)); }
  ScopedWallSource(const ScopedWallSource&) = delete;
  ScopedWallSource& operator=(const ScopedWallSource&) = delete;

 private:
  WallSource prev_;
};

// Unix time in signed 64-bit units, as the Mieru records keep it.
inline int64_t UnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t UnixMilli(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline int64_t UnixMicro(WallTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
// The wall time of a Unix time in milliseconds.
inline WallTime FromUnixMilli(int64_t ms) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace zantor::protocol::mieru::common
