// The loss-based sender of "cubic" and "new_reno": the window grows by the
// CUBIC curve (or, in Reno mode, one datagram per window of acknowledgements),
// slow start may end early by hybrid slow start, and sending is paced by a
// token bucket at 1.25 times the window's rate.
#pragma once

#include <cstdint>

#include "platform/quic/congestion.h"
#include "transport/tuic/congestion/pacer.h"
#include "transport/tuic/congestion/units.h"

namespace zantor::transport::tuic::congestion {

using platform::quic::kInvalidPacketNumber;
using platform::quic::PacketNumber;

// The CUBIC curve in fixed point (RFC 8312 shape): the window after a loss
// returns to the previous maximum along a cubic in time, with a Reno-friendly
// lower bound.
class Cubic {
 public:
  static constexpr int kCubeScale = 40;
  static constexpr int64_t kCubeCongestionWindowScale = 410;
  // The curve works in a fixed segment size, whatever the datagram size.
  static constexpr int64_t kSegmentSize = 1280;
  static constexpr uint64_t kCubeFactor =
      (uint64_t{1} << kCubeScale) / uint64_t(kCubeCongestionWindowScale) / uint64_t(kSegmentSize);
  static constexpr float kBeta = 0.7f;
  static constexpr float kBetaLastMax = 0.85f;

  void Reset();
  // Called on a loss; returns the reduced window.
  Bytes CongestionWindowAfterPacketLoss(Bytes currentCongestionWindow);
  Bytes CongestionWindowAfterAck(Bytes ackedBytes, Bytes currentCongestionWindow, int64_t minRtt,
                                 int64_t eventTime);
  void OnApplicationLimited() { epoch_ = 0; }

  float Alpha() const;
  float Beta() const;
  float BetaLastMax() const;

  int64_t Epoch() const { return epoch_; }
  Bytes LastMaxCongestionWindow() const { return lastMaxCongestionWindow_; }
  void SetLastMaxCongestionWindow(Bytes b) { lastMaxCongestionWindow_ = b; }
  uint32_t TimeToOriginPoint() const { return timeToOriginPoint_; }
  Bytes OriginPointCongestionWindow() const { return originPointCongestionWindow_; }
  Bytes EstimatedTCPCongestionWindow() const { return estimatedTCPcongestionWindow_; }

 private:
  int numConnections_ = 1;
  int64_t epoch_ = 0;
  Bytes lastMaxCongestionWindow_ = 0;
  Bytes ackedBytesCount_ = 0;
  Bytes estimatedTCPcongestionWindow_ = 0;
  Bytes originPointCongestionWindow_ = 0;
  uint32_t timeToOriginPoint_ = 0;
};

// Hybrid slow start: ends slow start when a round's RTT rises noticeably
// above the minimum, before losses would.
class HybridSlowStart {
 public:
  void OnPacketSent(PacketNumber n) { lastSentPacketNumber_ = n; }
  bool IsEndOfRound(PacketNumber ack) const { return endPacketNumber_ < ack; }
  bool ShouldExitSlowStart(int64_t latestRtt, int64_t minRtt, Bytes congestionWindowPackets);
  void StartReceiveRound(PacketNumber lastSent);
  void Restart() { started_ = false; hystartFound_ = false; }
  void EndRound() { started_ = false; }
  bool Started() const { return started_; }

 private:
  PacketNumber endPacketNumber_ = 0;
  PacketNumber lastSentPacketNumber_ = 0;
  bool started_ = false;
  int64_t currentMinRTT_ = 0;
  uint32_t rttSampleCount_ = 0;
  bool hystartFound_ = false;
};

class CubicSender final : public platform::quic::SendAlgorithm {
 public:
  static constexpr Bytes kInitialCongestionWindowPackets = 32;
  static constexpr Bytes kMaxCongestionWindowPackets = 20000;
  static constexpr Bytes kMinCongestionWindowPackets = 2;

  CubicSender(Bytes initialMaxDatagramSize, bool reno,
              Bytes initialCongestionWindowPackets = kInitialCongestionWindowPackets);

  runtime::TimePoint TimeUntilSend(platform::quic::ByteCount bytesInFlight) override;
  bool HasPacingBudget(runtime::TimePoint now) override;
  void OnPacketSent(runtime::TimePoint sentTime, platform::quic::ByteCount bytesInFlight, PacketNumber packetNumber,
                    platform::quic::ByteCount bytes, bool isRetransmittable) override;
  bool CanSend(platform::quic::ByteCount bytesInFlight) override;
  void MaybeExitSlowStart() override;
  void OnPacketAcked(PacketNumber number, platform::quic::ByteCount ackedBytes,
                     platform::quic::ByteCount priorInFlight, runtime::TimePoint eventTime) override;
  void OnCongestionEvent(PacketNumber number, platform::quic::ByteCount lostBytes,
                         platform::quic::ByteCount priorInFlight) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(platform::quic::ByteCount size) override;
  void SetRTTStatsProvider(const platform::quic::RTTStats* provider) override { rttStats_ = provider; }
  bool InSlowStart() const override { return congestionWindow_ < slowStartThreshold_; }
  bool InRecovery() const override;
  platform::quic::ByteCount GetCongestionWindow() const override { return platform::quic::ByteCount(congestionWindow_); }
  runtime::Error Failure() const override { return failure_; }

  Bandwidth BandwidthEstimate() const;
  Bytes SlowStartThreshold() const { return slowStartThreshold_; }
  bool Reno() const { return reno_; }
  Bytes MaxDatagramSize() const { return maxDatagramSize_; }
  const Cubic& CubicCurve() const { return cubic_; }
  Cubic& CubicCurveForTest() { return cubic_; }
  const Pacer& PacerState() const { return pacer_; }

 private:
  uint64_t adjustedBandwidth() const;  // bytes per second, for the pacer
  bool isCwndLimited(Bytes bytesInFlight) const;
  void maybeIncreaseCwnd(Bytes ackedBytes, Bytes priorInFlight, int64_t eventTime);
  Bytes minCongestionWindow() const { return kMinCongestionWindowPackets * maxDatagramSize_; }
  Bytes maxCongestionWindow() const { return kMaxCongestionWindowPackets * maxDatagramSize_; }

  HybridSlowStart hybridSlowStart_;
  const platform::quic::RTTStats* rttStats_ = nullptr;
  Cubic cubic_;
  Pacer pacer_;
  bool reno_;
  PacketNumber largestSentPacketNumber_ = kInvalidPacketNumber;
  PacketNumber largestAckedPacketNumber_ = kInvalidPacketNumber;
  PacketNumber largestSentAtLastCutback_ = kInvalidPacketNumber;
  Bytes congestionWindow_;
  Bytes slowStartThreshold_ = (int64_t{1} << 62) - 1;
  Bytes numAckedPackets_ = 0;
  Bytes maxDatagramSize_;
  runtime::Error failure_;
};

// The error a sender latches when asked to shrink its datagram size.
runtime::Error DecreasedDatagramSizeError(Bytes from, Bytes to);

}  // namespace zantor::transport::tuic::congestion
