/*
 * Computes a send window in segments from three events. OnLoss records the window and the moment
 * it was cut, and later OnAck calls read both to place the window on the cubic curve, while
 * OnTimeout clears them and returns to slow start. The event methods take the lock exclusively and
 * return the new window; the getters share the lock.
 */
#include "protocol/mieru/congestion/cubic.h"

#include <cmath>
#include <mutex>

#include "protocol/mieru/common/clock.h"

namespace zantor::protocol::mieru::congestion {

namespace {
constexpr double kBeta = 0.7;
constexpr double kC = 0.4;
// 1 - beta in binary floating point (not exactly 0.3): peers following the
// same curve must land on the same integers.
constexpr double kOneMinusBeta = 1.0 - kBeta;

double nowSeconds() {
  return static_cast<double>(common::UnixMicro(common::Now())) / 1e6;
}
}  // namespace

// With wMax 100 this is the cube root of 75, about 4.2 seconds.
double CubicK(uint32_t wMax) {
  return std::cbrt(static_cast<double>(wMax) * kOneMinusBeta / kC);
}

CubicSendAlgorithm::CubicSendAlgorithm(uint32_t minWindowSize, uint32_t maxWindowSize)
    : minWindowSize_(minWindowSize), maxWindowSize_(maxWindowSize), congestionWindow_(minWindowSize) {}

// Takes 64 bits so that a full 32-bit window plus one is compared before it could wrap to 0.
uint32_t CubicSendAlgorithm::inRange(uint64_t w) const {
  if (w < minWindowSize_) return minWindowSize_;
  if (w > maxWindowSize_) return maxWindowSize_;
  return static_cast<uint32_t>(w);
}

uint32_t CubicSendAlgorithm::CongestionWindowSize() const {
  std::shared_lock lk(mu_);
  return congestionWindow_;
}

cubicOperationMode CubicSendAlgorithm::Mode() const {
  std::shared_lock lk(mu_);
  return mode_;
}

uint32_t CubicSendAlgorithm::WindowSizeBeforeLastReduction() const {
  std::shared_lock lk(mu_);
  return windowSizeBeforeLastReduction_;
}

uint32_t CubicSendAlgorithm::OnAck() {
  std::unique_lock lk(mu_);
  if (mode_ == cubicOperationMode::slowStart) {
    congestionWindow_ = inRange(uint64_t{congestionWindow_} + 1);
    return congestionWindow_;
  }
  accumulatedAcks_++;
  const double wMax = static_cast<double>(windowSizeBeforeLastReduction_);
  const double k = CubicK(windowSizeBeforeLastReduction_);
  // Negative until k seconds have passed. Right after a loss at 100 segments t is -k, the cubic
  // term is -30 and the curve starts at 70, which matches the cut made in OnLoss.
  const double t = nowSeconds() - lastReductionTime_ - k;
  const double w = std::fma(kC * t * t, t, wMax);
  // Below zero (a clock stepped back) the curve means nothing: the clamp
  // takes the minimum.
  const int64_t whole = w <= 0 ? 0 : w >= 4294967295.0 ? 4294967295 : static_cast<int64_t>(w);
  // Every 16 acknowledgements since the loss add one segment on top of the curve.
  const uint32_t grown = static_cast<uint32_t>(static_cast<uint64_t>(whole) + accumulatedAcks_ / 16);
  congestionWindow_ = inRange(grown);
  return congestionWindow_;
}

uint32_t CubicSendAlgorithm::OnLoss() {
  std::unique_lock lk(mu_);
  mode_ = cubicOperationMode::congestionAvoidance;
  lastReductionTime_ = nowSeconds();
  // Has to be saved before the cut below overwrites it, as the curve climbs back towards this
  // value.
  windowSizeBeforeLastReduction_ = congestionWindow_;
  accumulatedAcks_ = 0;
  congestionWindow_ = inRange(static_cast<uint64_t>(static_cast<double>(congestionWindow_) * kBeta));
  return congestionWindow_;
}

uint32_t CubicSendAlgorithm::OnTimeout() {
  std::unique_lock lk(mu_);
  mode_ = cubicOperationMode::slowStart;
  congestionWindow_ = minWindowSize_;
  windowSizeBeforeLastReduction_ = 0;
  lastReductionTime_ = 0;
  accumulatedAcks_ = 0;
  return congestionWindow_;
}

}  // namespace zantor::protocol::mieru::congestion
