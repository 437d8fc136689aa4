// Values of the Mieru protocol code fixed once per process: four per-host
// constants (the same on every start on one machine, different between
// machines), the two replay caches and the underlay metrics. Each is made
// at its first use, after which it never changes.
#pragma once

#include <chrono>
#include <memory>

#include "protocol/mieru/metrics/metrics.h"
#include "protocol/mieru/replay/replay.h"

namespace zantor::protocol::mieru::protocol {

// 0 or 1: the constant bit of low-entropy words this host sends.
int lowEntropyPaddingBit();
// 24 to 40: the printable run in session segments' padding.
int recommendedConsecutiveASCIILen();
// 120 to 180 s.
std::chrono::seconds idleUnderlayTimeout();
// 60 to 120 s: set before every segment read.
std::chrono::seconds underlayReadTimeout();

// Shared by every server underlay of their transport (client underlays
// record nothing).
const std::shared_ptr<replay::ReplayCache>& replayCacheUDP();
const std::shared_ptr<replay::ReplayCache>& replayCacheTCP();

struct UnderlayMetrics {
  std::shared_ptr<metrics::Gauge> MaxConn;
  std::shared_ptr<metrics::Counter> ActiveOpens;
  std::shared_ptr<metrics::Counter> PassiveOpens;
  std::shared_ptr<metrics::Gauge> CurrEstablished;
  std::shared_ptr<metrics::Counter> UnderlayMalformedUDP;
  std::shared_ptr<metrics::Counter> UnsolicitedUDP;
};
const UnderlayMetrics& underlayMetrics();

}  // namespace zantor::protocol::mieru::protocol
