// The connection's round-trip estimate (RFC 9002 section 5), written by loss
// detection on each new sample and read by the congestion controller and the
// timers. Owner task only.
#pragma once

#include "platform/quic/congestion.h"

namespace zantor::platform::quic {

// The estimate before any sample (RFC 9002 section 6.2.2).
inline constexpr runtime::Duration kDefaultInitialRTT = std::chrono::milliseconds(333);
// The timer granularity: no timer is set closer than this.
inline constexpr runtime::Duration kTimerGranularity = std::chrono::milliseconds(1);
// The peer's max_ack_delay when it sends none.
inline constexpr runtime::Duration kDefaultMaxAckDelay = std::chrono::milliseconds(25);

class RTTStatsImpl final : public RTTStats {
 public:
  // Zero until the first sample.
  runtime::Duration LatestRTT() const override { return latest_; }
  runtime::Duration MaxAckDelay() const override { return maxAckDelay_; }
  runtime::Duration MeanDeviation() const override { return hasSample_ ? rttvar_ : initial_ / 2; }
  // Zero until the first sample.
  runtime::Duration MinRTT() const override { return min_; }
  // smoothed + max(4 * rttvar, granularity) (+ max_ack_delay), with the
  // initial RTT standing in before the first sample.
  runtime::Duration PTO(bool includeMaxAckDelay) const override;
  // Zero until the first sample: a controller can tell "no estimate yet".
  runtime::Duration SmoothedRTT() const override { return hasSample_ ? smoothed_ : runtime::Duration::zero(); }
  // Ignored once a sample exists, and for values that are not positive.
  void SetInitialRTT(runtime::Duration t) override;
  void SetMaxAckDelay(runtime::Duration t) override;
  // A non-positive sendDelta is no sample (clock steps, bogus ACKs). The ACK
  // delay is capped at max_ack_delay and only subtracted while the result
  // stays at or above the minimum RTT.
  void UpdateRTT(runtime::Duration sendDelta, runtime::Duration ackDelay, runtime::TimePoint now) override;

  bool HasSample() const { return hasSample_; }
  // The smoothed RTT, or the initial RTT before the first sample.
  runtime::Duration SmoothedOrInitial() const { return hasSample_ ? smoothed_ : initial_; }
  // Forgets the samples (a new path), keeping max_ack_delay.
  void Reset();

 private:
  bool hasSample_ = false;
  runtime::Duration initial_ = kDefaultInitialRTT;
  runtime::Duration latest_{};
  runtime::Duration min_{};
  runtime::Duration smoothed_{};
  runtime::Duration rttvar_{};
  runtime::Duration maxAckDelay_ = kDefaultMaxAckDelay;
};

}  // namespace zantor::platform::quic
