/*
 * Hands out process-wide values, each held in a function-local static, so concurrent first calls
 * still build it once. The four host constants are remainders of a hash of host name and version.
 * The caches and metrics are allocated and never deleted, so references to them stay valid while
 * static destructors run at exit.
 */
#include "protocol/mieru/protocol/values.h"

#include "protocol/mieru/rng/rng.h"

namespace zantor::protocol::mieru::protocol {

namespace {
// Limits each generation, so one cache can hold up to 8388608 fingerprints.
constexpr int64_t kReplayCacheCapacity = 4194304;
constexpr auto kReplayWindow = std::chrono::minutes(6);
}  // namespace

int lowEntropyPaddingBit() {
  static const int v = static_cast<int>(rng::FixedIntVH(2));
  return v;
}

int recommendedConsecutiveASCIILen() {
  static const int v = 24 + static_cast<int>(rng::FixedIntVH(17));
  return v;
}

std::chrono::seconds idleUnderlayTimeout() {
  static const std::chrono::seconds v(120 + rng::FixedIntVH(61));
  return v;
}

std::chrono::seconds underlayReadTimeout() {
  // Same modulus as idleUnderlayTimeout, so under an unchanged host name both get the same offset:
  // 10 gives 70 s here and 130 s there.
  static const std::chrono::seconds v(60 + rng::FixedIntVH(61));
  return v;
}

const std::shared_ptr<replay::ReplayCache>& replayCacheUDP() {
  static const auto* c = new std::shared_ptr<replay::ReplayCache>(
      replay::ReplayCache::NewCache(kReplayCacheCapacity, kReplayWindow));
  return *c;
}

const std::shared_ptr<replay::ReplayCache>& replayCacheTCP() {
  static const auto* c = new std::shared_ptr<replay::ReplayCache>(
      replay::ReplayCache::NewCache(kReplayCacheCapacity, kReplayWindow));
  return *c;
}

const UnderlayMetrics& underlayMetrics() {
  static const auto* m = new UnderlayMetrics{
      metrics::RegisterGauge("underlay", "MaxConn"),
      metrics::RegisterCounter("underlay", "ActiveOpens"),
      metrics::RegisterCounter("underlay", "PassiveOpens"),
      metrics::RegisterGauge("underlay", "CurrEstablished"),
      metrics::RegisterCounter("underlay", "UnderlayMalformedUDP"),
      metrics::RegisterCounter("underlay", "UnsolicitedUDP"),
  };
  return *m;
}

}  // namespace zantor::protocol::mieru::protocol
