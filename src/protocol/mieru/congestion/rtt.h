// Round-trip statistics of a Mieru session on the packet transport: the
// smoothed round-trip time and its mean deviation (RFC 6298 weights), and
// the retransmission timeout derived from them.
#pragma once

#include <chrono>
#include <mutex>

namespace zantor::protocol::mieru::congestion {

using Duration = std::chrono::nanoseconds;

// Before the first sample.
inline constexpr Duration kDefaultRTO = std::chrono::seconds(2);

class RTTStats {
 public:
  RTTStats() = default;

  // A sample of 0 or less (or the largest duration) changes nothing.
  void UpdateRTT(Duration sample);
  Duration RTO() const;
  void SetMaxAckDelay(Duration d);
  // m must be above 0.
  void SetRTOMultiplier(double m);
  Duration MinRTT() const;
  Duration LatestRTT() const;
  Duration SmoothedRTT() const;
  Duration MeanDeviation() const;
  bool HasMeasurement() const;
  // Forgets the samples; the delay, the multiplier and whether a sample
  // was ever taken stay.
  void Reset();

 private:
  mutable std::mutex mu_;
  bool hasMeasurement_ = false;
  Duration minRTT_{0};
  Duration latestRTT_{0};
  Duration smoothedRTT_{0};
  Duration meanDeviation_{0};
  Duration maxAckDelay_{0};
  double rtoMultiplier_ = 1;
};

}  // namespace zantor::protocol::mieru::congestion
