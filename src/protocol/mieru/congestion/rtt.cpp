/*
 * Turns round-trip samples into a smoothed time and a mean deviation, and derives the
 * retransmission timeout from them on demand. UpdateRTT changes the sample fields together under
 * the lock. RTO combines them with the configured delay and multiplier at each call, so a new
 * setting takes effect without another sample.
 */
#include "protocol/mieru/congestion/rtt.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "protocol/mieru/common/panic.h"

namespace zantor::protocol::mieru::congestion {

namespace {
constexpr Duration kMinDeviationTerm = std::chrono::milliseconds(10);

// The smoothing runs on whole microseconds in single precision, each
// weighted sum rounded once, and comes back truncated to microseconds.
Duration weighted(float weightOld, Duration old, float weightNew, Duration sample) {
  const float o = static_cast<float>(old.count() / 1000);
  const float s = static_cast<float>(sample.count() / 1000);
  const float r = std::fma(weightOld, o, weightNew * s);
  return std::chrono::microseconds(static_cast<int64_t>(r));
}
}  // namespace

void RTTStats::UpdateRTT(Duration sample) {
  if (sample.count() <= 0 || sample.count() == std::numeric_limits<Duration::rep>::max()) return;
  std::lock_guard lk(mu_);
  // Zero stands for "no minimum yet", which works because samples of zero were refused above.
  if (minRTT_.count() == 0 || sample < minRTT_) minRTT_ = sample;
  latestRTT_ = sample;
  if (!hasMeasurement_) {
    hasMeasurement_ = true;
    smoothedRTT_ = sample;
    meanDeviation_ = sample / 2;
    return;
  }
  // The deviation is measured against the old smoothed time, so it must be updated first. After
  // samples of 100 ms and 200 ms the deviation goes from 50 to 62.5 ms and the smoothed time from
  // 100 to 112.5 ms.
  const Duration diff = smoothedRTT_ > sample ? smoothedRTT_ - sample : sample - smoothedRTT_;
  meanDeviation_ = weighted(0.75f, meanDeviation_, 0.25f, diff);
  smoothedRTT_ = weighted(0.875f, smoothedRTT_, 0.125f, sample);
}

Duration RTTStats::RTO() const {
  std::lock_guard lk(mu_);
  // The default is returned as it is, without the delay or the multiplier.
  if (smoothedRTT_.count() == 0) return kDefaultRTO;
  // The floor of 10 ms keeps a margin over the smoothed time when steady samples shrink the
  // deviation towards zero.
  const Duration base = smoothedRTT_ + std::max(4 * meanDeviation_, kMinDeviationTerm) + maxAckDelay_;
  return Duration(static_cast<int64_t>(static_cast<double>(base.count()) * rtoMultiplier_));
}

void RTTStats::SetMaxAckDelay(Duration d) {
  std::lock_guard lk(mu_);
  maxAckDelay_ = d;
}

void RTTStats::SetRTOMultiplier(double m) {
  // Written as a negation so that NaN is refused too.
  if (!(m > 0)) common::Panic("retransmission timeout multiplier must be greater than 0");
  std::lock_guard lk(mu_);
  rtoMultiplier_ = m;
}

Duration RTTStats::MinRTT() const {
  std::lock_guard lk(mu_);
  return minRTT_;
}

Duration RTTStats::LatestRTT() const {
  std::lock_guard lk(mu_);
  return latestRTT_;
}

Duration RTTStats::SmoothedRTT() const {
  std::lock_guard lk(mu_);
  return smoothedRTT_;
}

Duration RTTStats::MeanDeviation() const {
  std::lock_guard lk(mu_);
  return meanDeviation_;
}

bool RTTStats::HasMeasurement() const {
  std::lock_guard lk(mu_);
  return hasMeasurement_;
}

void RTTStats::Reset() {
  std::lock_guard lk(mu_);
  minRTT_ = latestRTT_ = smoothedRTT_ = meanDeviation_ = Duration{0};
}

}  // namespace zantor::protocol::mieru::congestion
