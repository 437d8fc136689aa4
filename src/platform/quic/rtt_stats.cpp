/*
 * Turns round-trip samples into the smoothed RTT, its deviation and the probe timeout. The first
 * positive sample sets all the estimates directly, and later ones are blended in with fixed
 * weights. Reset makes the next sample count as the first again.
 */
#include "platform/quic/rtt_stats.h"

#include <algorithm>

namespace zantor::platform::quic {

runtime::Duration RTTStatsImpl::PTO(bool includeMaxAckDelay) const {
  runtime::Duration pto = SmoothedOrInitial() + std::max(4 * MeanDeviation(), kTimerGranularity);
  if (includeMaxAckDelay) pto += maxAckDelay_;
  return pto;
}

void RTTStatsImpl::SetInitialRTT(runtime::Duration t) {
  if (hasSample_ || t <= runtime::Duration::zero()) return;
  initial_ = t;
}

void RTTStatsImpl::SetMaxAckDelay(runtime::Duration t) {
  // std::clamp in UpdateRTT needs an upper bound that is not below zero.
  if (t < runtime::Duration::zero()) t = runtime::Duration::zero();
  maxAckDelay_ = t;
}

void RTTStatsImpl::UpdateRTT(runtime::Duration sendDelta, runtime::Duration ackDelay, runtime::TimePoint) {
  if (sendDelta <= runtime::Duration::zero()) return;
  latest_ = sendDelta;
  if (!hasSample_) {
    hasSample_ = true;
    min_ = latest_;
    smoothed_ = latest_;
    rttvar_ = latest_ / 2;
    return;
  }
  min_ = std::min(min_, latest_);
  ackDelay = std::clamp(ackDelay, runtime::Duration::zero(), maxAckDelay_);
  runtime::Duration adjusted = latest_;
  // With a minimum of 100 ms and a delay of 25, a sample of 130 becomes 105, while 110 stays 110.
  if (latest_ >= min_ + ackDelay) adjusted = latest_ - ackDelay;
  // Measured against the old smoothed_, so it must precede the update below.
  runtime::Duration diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  rttvar_ = (3 * rttvar_ + diff) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

void RTTStatsImpl::Reset() {
  hasSample_ = false;
  latest_ = min_ = smoothed_ = rttvar_ = runtime::Duration::zero();
}

}  // namespace zantor::platform::quic
