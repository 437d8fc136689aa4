// The Brutal sender of Hysteria version 1: it sends at the rate the server
// granted in its hello instead of probing, with a window of 1.5 round trips
// (the larger of the latest and the smoothed one) at that rate divided by
// the recent acknowledgement rate, and a pacer with 2 ms bursts. The pacer
// and the acknowledgement-rate slots are the Hysteria2 sender's; only the
// numbers differ. Driven from its QUIC connection's owner task only.
#pragma once

#include "platform/quic/congestion.h"
#include "protocol/hysteria2/congestion/brutal.h"

namespace zantor::transport::hysteria::congestion {

using platform::quic::ByteCount;
using platform::quic::PacketNumber;
using runtime::TimePoint;
namespace hy2cc = protocol::hysteria2::congestion;

inline constexpr ByteCount kInitialMaxDatagramSize = hy2cc::kInitialMaxDatagramSize;  // 1,252
inline constexpr ByteCount kMinCongestionWindow = 10240;
inline constexpr double kCongestionWindowMultiplier = 1.5;
inline constexpr runtime::Duration kPacerBurst = std::chrono::milliseconds(2);

class BrutalSender final : public platform::quic::SendAlgorithm {
 public:
  // bps: the granted rate in bytes per second; must not be 0 (a sender of
  // rate 0 could never send: the client installs none then).
  explicit BrutalSender(uint64_t bps);

  TimePoint TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(TimePoint now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  void OnPacketSent(TimePoint sentTime, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    pacer_.SentPacket(sentTime, bytes);
  }
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < GetCongestionWindow(); }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, TimePoint) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount, TimePoint eventTime, std::span<const platform::quic::AckedPacketInfo> acked,
                           std::span<const platform::quic::LostPacketInfo> lost) override {
    ackRate_ = slots_.Observe(eventTime, acked.size(), lost.size()).rate;
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override {
    maxDatagramSize_ = size;
    pacer_.SetMaxDatagramSize(size);
  }
  void SetRTTStatsProvider(const platform::quic::RTTStats* provider) override { rttStats_ = provider; }
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  ByteCount GetCongestionWindow() const override;

  double AckRate() const { return ackRate_; }
  // The pacing rate: bps over the acknowledgement rate, truncated.
  ByteCount Bandwidth() const { return ByteCount(double(bps_) / ackRate_); }
  const hy2cc::BrutalPacer& Pacer() const { return pacer_; }

 private:
  const platform::quic::RTTStats* rttStats_ = nullptr;
  int64_t bps_;
  ByteCount maxDatagramSize_ = kInitialMaxDatagramSize;
  hy2cc::BrutalPacer pacer_;
  hy2cc::AckRateSlots slots_;
  double ackRate_ = 1.0;
};

}  // namespace zantor::transport::hysteria::congestion
