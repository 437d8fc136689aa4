// Remembers short fingerprints of recently received bytes, so an underlay
// can tell when the same encrypted opening (or datagram) arrives twice: on a
// server that is a replayed connection. Two generations age out after a
// fixed interval, so memory stays bounded by twice the capacity.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/mieru/common/clock.h"
#include "protocol/mieru/metrics/metrics.h"

namespace zantor::protocol::mieru::replay {

class ReplayCache {
 public:
  // A negative capacity or an interval below 1 ns is a programming error.
  // Capacity 0 switches the cache off.
  static std::shared_ptr<ReplayCache> NewCache(int64_t capacity, std::chrono::nanoseconds expireInterval);

  // Records b and says whether it counts as seen before: a repeat is not a
  // duplicate only when both sightings carry the same non-empty tag (the
  // same named source). Capacity 0 always answers false.
  bool IsDuplicate(std::span<const uint8_t> b, std::string_view tag);
  // The fingerprints both generations hold.
  size_t Size();

 private:
  ReplayCache(int64_t capacity, std::chrono::nanoseconds interval);
  std::mutex mu_;
  const int64_t capacity_;
  common::WallTime expireTime_;
  const std::chrono::nanoseconds expireInterval_;
  std::unordered_map<uint64_t, std::string> current_;
  std::unordered_map<uint64_t, std::string> previous_;
};

// The 64-bit FNV-1a hash of b.
uint64_t computeSignature(std::span<const uint8_t> b);

// Counters of group "replay" the underlays update.
struct ReplayMetrics {
  std::shared_ptr<metrics::Counter> NewSession;
  std::shared_ptr<metrics::Counter> NewSessionDecrypted;
  std::shared_ptr<metrics::Counter> KnownSession;
};
const ReplayMetrics& Metrics();

}  // namespace zantor::protocol::mieru::replay
