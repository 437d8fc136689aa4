/*
 * Tracks a byte budget that limits bursts and spaces out datagrams. SentPacket stores what is left
 * after a packet together with its send time, and Budget works out the present level from that
 * pair, so no timer is needed. TimeUntilSend starts from the same pair and does not look at the
 * current time.
 */
#include "transport/tuic/congestion_v2/pacer.h"

#include <algorithm>

namespace zantor::transport::tuic::congestion_v2 {

namespace {
constexpr int64_t kMaxBurstInterval = 4 * kMillisecond;
constexpr int64_t kMinPacingDelay = kMillisecond;
constexpr Bytes kBudgetOverflow = (int64_t{1} << 62) - 1;
}  // namespace

Bytes Pacer::MaxBurstSize(uint64_t rate) const {
  Bytes byRate = Bytes(std::min<uint64_t>(MulDivU(rate, kMaxBurstInterval, kSecond), uint64_t(kBudgetOverflow)));
  // At 1,000,000 bytes per second 4 ms gives only 4,000 bytes, so ten datagrams of 1280, or
  // 12,800, win.
  return std::max(byRate, 10 * maxDatagramSize_);
}

Bytes Pacer::Budget(int64_t now, uint64_t rate) const {
  Bytes maxBurst = MaxBurstSize(rate);
  if (lastSentTime_ == 0) return maxBurst;
  int64_t elapsed = std::max<int64_t>(now - lastSentTime_, 0);
  // A refill that overflows (a long idle time at a high rate) is a full bucket.
  __int128 budget = static_cast<__int128>(budgetAtLastSent_) +
                    static_cast<__int128>(rate) * static_cast<__int128>(elapsed) / kSecond;
  if (budget < 0 || budget > std::numeric_limits<int64_t>::max()) budget = kBudgetOverflow;
  return budget > maxBurst ? maxBurst : Bytes(budget);
}

void Pacer::SentPacket(int64_t sendTime, Bytes size, uint64_t rate) {
  Bytes budget = Budget(sendTime, rate);
  // An oversized packet empties the bucket but leaves no debt.
  budgetAtLastSent_ = budget < size ? 0 : budget - size;
  lastSentTime_ = sendTime;
}

int64_t Pacer::TimeUntilSend(uint64_t rate) const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return 0;
  uint64_t r = std::max<uint64_t>(rate, 1);
  uint64_t need = uint64_t(maxDatagramSize_ - budgetAtLastSent_);
  unsigned __int128 num = static_cast<unsigned __int128>(need) * kSecond;
  // Rounded up because Budget truncates: a floored delay could end a byte short of a datagram.
  int64_t delay = int64_t((num + r - 1) / r);
  return lastSentTime_ + std::max(kMinPacingDelay, delay);
}

}  // namespace zantor::transport::tuic::congestion_v2
