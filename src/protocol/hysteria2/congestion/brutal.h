// The Brutal sender: a congestion controller that does not probe. It sends
// at a fixed target rate (the rate negotiated with the server) and divides
// its window and pacing rate by the share of recent packets that were
// acknowledged (kept between 0.8 and 1.0), so it sends more as more is lost.
// It is driven from its QUIC connection's owner task only.
#pragma once

#include <array>
#include <functional>

#include "platform/quic/congestion.h"

namespace zantor::protocol::hysteria2::congestion {

using platform::quic::ByteCount;
using platform::quic::PacketNumber;
using runtime::TimePoint;

inline constexpr ByteCount kInitialMaxDatagramSize = 1252;
inline constexpr ByteCount kInitialPacingBudget = 12520;
inline constexpr ByteCount kMinCongestionWindow = 10240;
inline constexpr double kMinAckRate = 0.8;
inline constexpr int kSlots = 5;
inline constexpr int64_t kMinSampleCount = 50;

// The pacer of both Brutal senders (this one and Hysteria version 1's): a
// budget that refills at the bandwidth, capped at the bytes of one burst
// time at that rate (at least ten datagrams).
class BrutalPacer {
 public:
  explicit BrutalPacer(std::function<ByteCount()> getBandwidth, runtime::Duration burst = std::chrono::milliseconds(4))
      : getBandwidth_(std::move(getBandwidth)), burstNanos_(std::chrono::nanoseconds(burst).count()) {}
  void SentPacket(TimePoint sendTime, ByteCount size);
  ByteCount Budget(TimePoint now) const;
  TimePoint TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount s) { maxDatagramSize_ = s; }

 private:
  ByteCount maxBurstSize() const;
  std::function<ByteCount()> getBandwidth_;
  int64_t burstNanos_;
  ByteCount budgetAtLastSent_ = kInitialPacingBudget;
  ByteCount maxDatagramSize_ = kInitialMaxDatagramSize;
  TimePoint lastSentTime_{};
};

// The share of packets acknowledged over the last five seconds, one slot
// per second of the event clock: 1.0 below 50 samples, else acknowledged
// over all, never below 0.8. Shared by both Brutal senders.
class AckRateSlots {
 public:
  struct Rate {
    uint64_t ack = 0, loss = 0;
    double rate = 1.0;
    bool clamped = false;
  };
  // Counts one batch at eventTime and returns the new rate.
  Rate Observe(TimePoint eventTime, size_t acked, size_t lost);

 private:
  struct PktInfo {
    int64_t timestamp = 0;
    uint64_t ackCount = 0;
    uint64_t lossCount = 0;
  };
  std::array<PktInfo, kSlots> slots_{};
};

class BrutalSender final : public platform::quic::SendAlgorithm {
 public:
  // bps: the target rate in bytes per second. With debug, the rate lines
  // go to logger.
  BrutalSender(uint64_t bps, bool debug = false, std::function<void(const std::string&)> logger = {});

  TimePoint TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(TimePoint now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  void OnPacketSent(TimePoint sentTime, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    pacer_.SentPacket(sentTime, bytes);
  }
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight <= GetCongestionWindow(); }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, TimePoint) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount priorInFlight, TimePoint eventTime,
                           std::span<const platform::quic::AckedPacketInfo> acked,
                           std::span<const platform::quic::LostPacketInfo> lost) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const platform::quic::RTTStats* provider) override { rttStats_ = provider; }
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  ByteCount GetCongestionWindow() const override;

  double AckRate() const { return ackRate_; }
  // The pacing rate in bytes per second.
  ByteCount Bandwidth() const { return ByteCount(double(bps_) / ackRate_); }
  const BrutalPacer& Pacer() const { return pacer_; }

 private:

  const platform::quic::RTTStats* rttStats_ = nullptr;
  int64_t bps_;
  ByteCount maxDatagramSize_ = kInitialMaxDatagramSize;
  BrutalPacer pacer_;
  AckRateSlots pktInfoSlots_;
  double ackRate_ = 1.0;
  bool debug_;
  std::function<void(const std::string&)> logger_;
  int64_t lastAckPrintTimestamp_ = 0;
};

}  // namespace zantor::protocol::hysteria2::congestion
