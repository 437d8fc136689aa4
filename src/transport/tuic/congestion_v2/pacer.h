// Token-bucket pacer of the BBR sender with profiles: the budget refills at
// the sender's pacing rate (never below 64 KiB/s), holds at most a burst of
// 4 ms of data (at least ten datagrams), and a packet that finds the bucket
// short waits at least 1 ms.
#pragma once

#include "transport/tuic/congestion_v2/units.h"

namespace zantor::transport::tuic::congestion_v2 {

class Pacer {
 public:
  static constexpr Bytes kInitialBudget = 12800;
  static constexpr Bytes kInitialMaxDatagramSize = 1280;
  static constexpr uint64_t kMinRate = 65536;

  // rate: bytes per second, from the sender at each call (already raised to
  // kMinRate by the sender).
  Bytes Budget(int64_t now, uint64_t rate) const;
  void SentPacket(int64_t sendTime, Bytes size, uint64_t rate);
  // Nanosecond time of the next send; 0 means at once.
  int64_t TimeUntilSend(uint64_t rate) const;
  Bytes MaxBurstSize(uint64_t rate) const;
  void SetMaxDatagramSize(Bytes s) { maxDatagramSize_ = s; }
  Bytes MaxDatagramSize() const { return maxDatagramSize_; }
  Bytes BudgetAtLastSent() const { return budgetAtLastSent_; }

 private:
  Bytes budgetAtLastSent_ = kInitialBudget;
  Bytes maxDatagramSize_ = kInitialMaxDatagramSize;
  int64_t lastSentTime_ = 0;
};

}  // namespace zantor::transport::tuic::congestion_v2
