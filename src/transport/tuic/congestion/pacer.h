// Token-bucket pacer of the CUBIC/Reno sender and the first BBR sender: the
// budget refills at the sender's bandwidth estimate, holds at most a burst of
// 2 ms of data (at least ten datagrams), and a packet that finds the bucket
// short waits at least 1 ms.
#pragma once

#include "transport/tuic/congestion/units.h"

namespace zantor::transport::tuic::congestion {

class Pacer {
 public:
  // Until the sender learns the path, its estimate is unlimited
  // (kUnlimitedRate): the budget then stays at the ten-datagram burst and no
  // packet is held back.
  static constexpr uint64_t kUnlimitedRate = std::numeric_limits<uint64_t>::max();
  static constexpr Bytes kInitialMaxDatagramSize = 1252;

  // bytesPerSecond: the rate at creation (sets the starting budget).
  explicit Pacer(uint64_t bytesPerSecond);

  // rate: bytes per second, from the sender at each call.
  Bytes Budget(int64_t now, uint64_t rate) const;
  void SentPacket(int64_t sendTime, Bytes size, uint64_t rate);
  // Nanosecond time of the next send; 0 means at once.
  int64_t TimeUntilSend(uint64_t rate) const;
  void SetMaxDatagramSize(Bytes s) { maxDatagramSize_ = s; }

  Bytes MaxBurstSize(uint64_t rate) const;
  Bytes BudgetAtLastSent() const { return budgetAtLastSent_; }
  Bytes MaxDatagramSize() const { return maxDatagramSize_; }

 private:
  Bytes budgetAtLastSent_ = 0;
  Bytes maxDatagramSize_ = kInitialMaxDatagramSize;
  int64_t lastSentTime_ = 0;
};

}  // namespace zantor::transport::tuic::congestion
