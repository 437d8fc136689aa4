// Shared units of the controllers: signed byte counts, nanosecond times (0 =
// unset), bandwidths in bits per second, and overflow-safe products.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/quic/congestion.h"
#include "runtime/clock.h"

namespace zantor::transport::tuic::congestion_v2 {

using Bytes = int64_t;
using Bandwidth = uint64_t;  // bits per second
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();
inline constexpr int64_t kSecond = 1'000'000'000;
inline constexpr int64_t kMillisecond = 1'000'000;
inline constexpr int64_t kMicrosecond = 1'000;

inline int64_t Nanos(runtime::Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}
inline int64_t Nanos(runtime::TimePoint t) {
  return Nanos(t.time_since_epoch());
}
inline runtime::TimePoint FromNanos(int64_t ns) {
  return runtime::TimePoint(std::chrono::duration_cast<runtime::Duration>(std::chrono::nanoseconds(ns)));
}

// a * b / c without overflowing the product, saturating the result at the
// largest int64 (which every caller then caps or compares).
inline int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
  if (c == 0) return std::numeric_limits<int64_t>::max();
  __int128 r = static_cast<__int128>(a) * b / c;
  if (r > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (r < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}
inline uint64_t MulDivU(uint64_t a, uint64_t b, uint64_t c) {
  if (c == 0) return std::numeric_limits<uint64_t>::max();
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b / c;
  if (r > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

}  // namespace zantor::transport::tuic::congestion_v2
