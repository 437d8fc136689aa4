/*
 * Settles a byte budget at each send: SentPacket stores what Budget grants minus the packet's
 * size, never below zero, and TimeUntilSend turns the remaining shortfall into a send time. Times
 * must come from one nanosecond clock, and 0 marks a pacer that has not sent yet.
 */
#include "transport/tuic/congestion/pacer.h"

#include <algorithm>
#include <cmath>

namespace zantor::transport::tuic::congestion {

namespace {
constexpr int64_t kMaxBurstInterval = 2 * kMillisecond;
constexpr int64_t kMinPacingDelay = kMillisecond;
}  // namespace

Pacer::Pacer(uint64_t bytesPerSecond) {
  budgetAtLastSent_ = MaxBurstSize(bytesPerSecond);
}

Bytes Pacer::MaxBurstSize(uint64_t rate) const {
  Bytes floor = 10 * maxDatagramSize_;
  if (rate == kUnlimitedRate) return floor;
  return std::max<Bytes>(static_cast<Bytes>(MulDivU(rate, kMaxBurstInterval, kSecond)), floor);
}

Bytes Pacer::Budget(int64_t now, uint64_t rate) const {
  Bytes maxBurst = MaxBurstSize(rate);
  if (lastSentTime_ == 0 || rate == kUnlimitedRate) return maxBurst;
  int64_t elapsed = std::max<int64_t>(now - lastSentTime_, 0);
  // A rate times nanoseconds can outgrow 64 bits after a long idle spell, hence the 128-bit
  // product.
  __int128 budget = static_cast<__int128>(budgetAtLastSent_) +
                    static_cast<unsigned __int128>(rate) * static_cast<unsigned __int128>(elapsed) / kSecond;
  return budget > maxBurst ? maxBurst : static_cast<Bytes>(budget);
}

void Pacer::SentPacket(int64_t sendTime, Bytes size, uint64_t rate) {
  Bytes budget = Budget(sendTime, rate);
  budgetAtLastSent_ = budget < size ? 0 : budget - size;
  lastSentTime_ = sendTime;
}

int64_t Pacer::TimeUntilSend(uint64_t rate) const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return 0;
  double r = static_cast<double>(std::max<uint64_t>(rate, 1));
  // 1,252 missing bytes at 1,250,000 bytes per second take 1,001,600 ns; at ten times that rate
  // the 1 ms minimum applies.
  double wait = std::ceil(static_cast<double>(maxDatagramSize_ - budgetAtLastSent_) * 1e9 / r);
  int64_t delay = wait >= 9e18 ? int64_t(9e18) : static_cast<int64_t>(wait);
  return lastSentTime_ + std::max(kMinPacingDelay, delay);
}

}  // namespace zantor::transport::tuic::congestion
