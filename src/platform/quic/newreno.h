// The transport's built-in congestion controller: NewReno as RFC 9002
// section 7 describes it (slow start, congestion avoidance, one window cut
// per recovery period, the minimum window on persistent congestion), with a
// pacer that spreads a window over a round trip.
#pragma once

#include "platform/quic/congestion.h"
#include "platform/quic/rtt_stats.h"

namespace zantor::platform::quic {

inline constexpr ByteCount kInitialMaxDatagramSize = 1200;

// A token bucket refilled at rate 1.25 * window / smoothed RTT, holding at
// most a burst of ten datagrams (RFC 9002 section 7.7).
class Pacer {
 public:
  explicit Pacer(ByteCount maxDatagramSize = kInitialMaxDatagramSize);
  void SetMaxDatagramSize(ByteCount s);
  // The refill rate in bytes per second; 0 stops pacing.
  void SetRate(double bytesPerSecond) { rate_ = bytesPerSecond; }
  void OnPacketSent(runtime::TimePoint t, ByteCount bytes);
  // Whether a full datagram may go at now.
  bool HasBudget(runtime::TimePoint now) const { return Budget(now) >= maxDatagramSize_; }
  // When a full datagram may go; a default TimePoint means at once.
  runtime::TimePoint TimeUntilSend() const;

 private:
  ByteCount Budget(runtime::TimePoint now) const;
  ByteCount MaxBurst() const { return 10 * maxDatagramSize_; }

  ByteCount maxDatagramSize_;
  ByteCount budgetAtLastSent_;
  runtime::TimePoint lastSent_{};
  double rate_ = 0;
};

class NewReno final : public SendAlgorithm {
 public:
  // initialWindow 0: RFC 9002's (ten datagrams, at least 14,720 bytes);
  // maxWindow 0: no ceiling.
  explicit NewReno(ByteCount initialWindow = 0, ByteCount maxWindow = 0);

  runtime::TimePoint TimeUntilSend(ByteCount bytesInFlight) override;
  bool HasPacingBudget(runtime::TimePoint now) override;
  void OnPacketSent(runtime::TimePoint sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                    bool isRetransmittable) override;
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < cwnd_; }
  // NewReno leaves slow start on loss only.
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                     runtime::TimePoint eventTime) override;
  void OnCongestionEvent(PacketNumber number, ByteCount lostBytes, ByteCount priorInFlight) override;
  // Called with true when the transport declares persistent congestion:
  // the window falls to its minimum and slow start begins again.
  void OnRetransmissionTimeout(bool packetsRetransmitted) override;
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RTTStats* provider) override { rtt_ = provider; }
  bool InSlowStart() const override { return cwnd_ < ssthresh_; }
  bool InRecovery() const override;
  ByteCount GetCongestionWindow() const override { return cwnd_; }

 private:
  ByteCount MinWindow() const { return 2 * maxDatagramSize_; }
  void Cap() {
    if (maxWindow_ && cwnd_ > maxWindow_) cwnd_ = maxWindow_;
  }
  void UpdatePacingRate();

  const RTTStats* rtt_ = nullptr;
  ByteCount maxDatagramSize_ = kInitialMaxDatagramSize;
  ByteCount cwnd_;
  ByteCount maxWindow_ = 0;
  bool fixedInitial_ = false;
  ByteCount ssthresh_ = ~ByteCount{0};
  ByteCount bytesAckedInAvoidance_ = 0;
  PacketNumber largestSent_ = kInvalidPacketNumber;
  PacketNumber largestAcked_ = kInvalidPacketNumber;
  // Packets sent up to this one belong to the current recovery period.
  PacketNumber largestSentAtCutback_ = kInvalidPacketNumber;
  Pacer pacer_;
};

}  // namespace zantor::platform::quic
