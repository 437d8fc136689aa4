// Test support: round-trip statistics with values the test sets, and a test
// clock measured from an arbitrary non-zero origin (0 means "unset" to the
// controllers).
#pragma once

#include <algorithm>
#include <chrono>

#include "platform/quic/congestion.h"

namespace zantor::transport::tuic::testing {

using namespace std::chrono_literals;

inline runtime::TimePoint At(runtime::Duration sinceStart) {
  return runtime::TimePoint(std::chrono::seconds(1000)) + sinceStart;
}

class TestRTTStats final : public platform::quic::RTTStats {
 public:
  runtime::Duration latest{}, minRtt{}, smoothed{}, meanDeviation{}, maxAckDelay{};

  // An RFC 9002-style update from one sample.
  void Sample(runtime::Duration rtt) {
    latest = rtt;
    minRtt = minRtt == runtime::Duration{} ? rtt : std::min(minRtt, rtt);
    smoothed = smoothed == runtime::Duration{} ? rtt : (smoothed * 7 + rtt) / 8;
  }

  runtime::Duration LatestRTT() const override { return latest; }
  runtime::Duration MaxAckDelay() const override { return maxAckDelay; }
  runtime::Duration MeanDeviation() const override { return meanDeviation; }
  runtime::Duration MinRTT() const override { return minRtt; }
  runtime::Duration PTO(bool) const override { return smoothed * 3; }
  runtime::Duration SmoothedRTT() const override { return smoothed; }
  void SetInitialRTT(runtime::Duration t) override { smoothed = t; }
  void SetMaxAckDelay(runtime::Duration t) override { maxAckDelay = t; }
  void UpdateRTT(runtime::Duration sendDelta, runtime::Duration, runtime::TimePoint) override { Sample(sendDelta); }
};

}  // namespace zantor::transport::tuic::testing
