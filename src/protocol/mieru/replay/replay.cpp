/*
 * Reduces each byte string to a 64-bit hash and looks it up in two maps: a current one that takes
 * new entries and a previous one that is only searched. IsDuplicate ages the maps before searching
 * them, all under one mutex. Nothing ages between calls, so Size may still count expired entries.
 */
#include "protocol/mieru/replay/replay.h"

#include "protocol/mieru/common/panic.h"

namespace zantor::protocol::mieru::replay {

uint64_t computeSignature(std::span<const uint8_t> b) {
  uint64_t h = 14695981039346656037ull;
  for (uint8_t c : b) {
    // XOR must come before the multiplication (which wraps modulo 2^64); the reverse order gives
    // different hashes.
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

ReplayCache::ReplayCache(int64_t capacity, std::chrono::nanoseconds interval)
    : capacity_(capacity), expireTime_(common::Now() + interval), expireInterval_(interval) {}

std::shared_ptr<ReplayCache> ReplayCache::NewCache(int64_t capacity, std::chrono::nanoseconds expireInterval) {
  if (capacity < 0) common::Panic("replay cache capacity can't be negative");
  if (expireInterval < std::chrono::nanoseconds(1))
    common::Panic("replay cache expire interval must be a positive time range");
  return std::shared_ptr<ReplayCache>(new ReplayCache(capacity, expireInterval));
}

namespace {
// A repeat is harmless only when both sightings name the same source.
bool replayByTag(const std::string& stored, std::string_view tag) {
  return !(!stored.empty() && !tag.empty() && stored == tag);
}
}  // namespace

bool ReplayCache::IsDuplicate(std::span<const uint8_t> b, std::string_view tag) {
  if (capacity_ == 0) return false;
  const uint64_t sig = computeSignature(b);
  std::lock_guard lock(mu_);
  const auto now = common::Now();
  // With a 6-minute interval and expiry at minute 6, a call at minute 13 clears both maps, one at
  // minute 7 only rotates them.
  if (now - expireTime_ > expireInterval_) {
    // Both generations are stale.
    current_.clear();
    previous_.clear();
    expireTime_ = now + expireInterval_;
  }
  // Checked before the insert, so current_ never exceeds capacity_: at capacity 2, A and B fill it
  // and C moves them to previous_.
  if (static_cast<int64_t>(current_.size()) >= capacity_ || now > expireTime_) {
    previous_ = std::move(current_);
    current_ = {};
    expireTime_ = now + expireInterval_;
  }
  if (auto it = current_.find(sig); it != current_.end()) return replayByTag(it->second, tag);
  // Stored before previous_ is searched, so a repeat found there lives on in the current
  // generation under its latest tag, and Size counts it twice.
  current_.emplace(sig, std::string(tag));
  if (auto it = previous_.find(sig); it != previous_.end()) return replayByTag(it->second, tag);
  return false;
}

size_t ReplayCache::Size() {
  std::lock_guard lock(mu_);
  return current_.size() + previous_.size();
}

const ReplayMetrics& Metrics() {
  static const auto* m = new ReplayMetrics{
      metrics::RegisterCounter("replay", "NewSession"),
      metrics::RegisterCounter("replay", "NewSessionDecrypted"),
      metrics::RegisterCounter("replay", "KnownSession"),
  };
  return *m;
}

namespace {
// Forces registration during static initialisation instead of at the first use of a counter.
[[maybe_unused]] const bool replayMetricsRegisteredAtStart = (Metrics(), true);
}  // namespace

}  // namespace zantor::protocol::mieru::replay
