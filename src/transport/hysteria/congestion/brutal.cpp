/*
 * Computes the Brutal sender's congestion window from the granted rate, the round trip and the
 * acknowledgement rate.
 */
#include "transport/hysteria/congestion/brutal.h"

#include <limits>

namespace zantor::transport::hysteria::congestion {

namespace {
constexpr ByteCount kMaxWindow = (ByteCount(1) << 62) - 1;
}  // namespace

BrutalSender::BrutalSender(uint64_t bps)
    : bps_(int64_t(std::min<uint64_t>(bps, uint64_t(std::numeric_limits<int64_t>::max())))),
      pacer_([this] { return Bandwidth(); }, kPacerBurst) {}

ByteCount BrutalSender::GetCongestionWindow() const {
  runtime::Duration rtt{};
  if (rttStats_) rtt = std::max(rttStats_->LatestRTT(), rttStats_->SmoothedRTT());
  if (rtt <= runtime::Duration{}) return kMinCongestionWindow;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rtt).count();
  double seconds = double(ns / 1000000000) + double(ns % 1000000000) / 1e9;
  double w = seconds * double(bps_) * kCongestionWindowMultiplier / ackRate_;
  // At 12,500,000 bytes per second, 100 ms and an acknowledgement rate of 0.8 this gives
  // 2,343,750. The bound is tested as a double, before a conversion that could overflow.
  return w >= double(kMaxWindow) ? kMaxWindow : ByteCount(w);
}

}  // namespace zantor::transport::hysteria::congestion
