// The first BBR sender ("zad_ezed_o1"): the BBR version 1 model (STARTUP,
// DRAIN, PROBE_BW, PROBE_RTT; windowed maximum of delivery rate, windowed
// minimum of RTT) with fixed gains, its own delivery-rate sampler, and the
// token-bucket pacer shared with the CUBIC sender.
#pragma once

#include <cstdint>
#include <random>
#include <span>

#include "platform/quic/congestion.h"
#include "transport/tuic/congestion/pacer.h"
#include "transport/tuic/congestion/units.h"
#include "transport/tuic/congestion_v2/packet_number_queue.h"
#include "transport/tuic/congestion_v2/windowed_filter.h"

namespace zantor::transport::tuic::congestion {

using platform::quic::kInvalidPacketNumber;
using platform::quic::PacketNumber;

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  Bytes totalBytesSent = 0;
  Bytes totalBytesAcked = 0;
  Bytes totalBytesLost = 0;
};

struct ConnectionStateOnSentPacket {
  PacketNumber packetNumber = kInvalidPacketNumber;
  int64_t sendTime = 0;
  Bytes size = 0;
  Bytes totalBytesSentAtLastAckedPacket = 0;
  int64_t lastAckedPacketSentTime = 0;
  int64_t lastAckedPacketAckTime = 0;
  SendTimeState sendTimeState;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  int64_t rtt = 0;  // 0: no RTT in this sample
  SendTimeState stateAtSend;
};

// Turns acknowledgements into delivery-rate samples: the rate at which the
// flight between the last acknowledged packet and this one was sent, and the
// rate at which it was acknowledged; the smaller is the sample.
class BandwidthSampler {
 public:
  // priorInFlight: bytes in flight before this packet.
  void OnPacketSent(int64_t sentTime, PacketNumber number, Bytes bytes, Bytes priorInFlight, bool ackEliciting);
  BandwidthSample OnPacketAcked(int64_t ackTime, PacketNumber number);
  void OnPacketLost(PacketNumber number);
  void OnAppLimited() {
    isAppLimited_ = true;
    endOfAppLimitedPhase_ = lastSendPacket_;
  }

  Bytes TotalBytesAcked() const { return totalBytesAcked_; }
  Bytes TotalBytesLost() const { return totalBytesLost_; }
  Bytes TotalBytesSent() const { return totalBytesSent_; }
  bool IsAppLimited() const { return isAppLimited_; }
  size_t TrackedPackets() const { return connectionStats_.NumberOfPresentEntries(); }
  bool Misused() const { return connectionStats_.Misused(); }

 private:
  Bytes totalBytesSent_ = 0;
  Bytes totalBytesAcked_ = 0;
  Bytes totalBytesLost_ = 0;
  Bytes totalBytesSentAtLastAckedPacket_ = 0;
  int64_t lastAckedPacketSentTime_ = 0;
  int64_t lastAckedPacketAckTime_ = 0;
  PacketNumber lastSendPacket_ = kInvalidPacketNumber;
  bool isAppLimited_ = false;
  PacketNumber endOfAppLimitedPhase_ = 0;
  congestion_v2::PacketNumberIndexedQueue<ConnectionStateOnSentPacket> connectionStats_;
};

class BBRSender final : public platform::quic::SendAlgorithm {
 public:
  enum class Mode { Startup = 0, Drain = 1, ProbeBW = 2, ProbeRTT = 3 };
  enum class RecoveryState { NotInRecovery = 0, Conservation = 1, Growth = 2 };

  static constexpr double kHighGain = 2.77;
  static constexpr double kDrainGain = 1.0 / 2.77;
  static constexpr double kCongestionWindowGainConst = 2.0;
  static constexpr double kPacingGains[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
  static constexpr int64_t kRoundTripsWithoutGrowthBeforeExitingStartup = 3;
  static constexpr int64_t kBandwidthWindowSize = 8 + 2;
  static constexpr int64_t kMaxCongestionWindowPackets = 10000;
  static constexpr int64_t kMinRttExpiry = 10 * kSecond;
  static constexpr int64_t kProbeRttTime = 200 * kMillisecond;
  static constexpr int64_t kDefaultMinRtt = 100 * kMillisecond;

  // initialCongestionWindow in bytes.
  BBRSender(Bytes maxDatagramSize, Bytes initialCongestionWindow);

  runtime::TimePoint TimeUntilSend(platform::quic::ByteCount bytesInFlight) override;
  bool HasPacingBudget(runtime::TimePoint now) override;
  void OnPacketSent(runtime::TimePoint sentTime, platform::quic::ByteCount bytesInFlight, PacketNumber packetNumber,
                    platform::quic::ByteCount bytes, bool isRetransmittable) override;
  bool CanSend(platform::quic::ByteCount bytesInFlight) override;
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, platform::quic::ByteCount, platform::quic::ByteCount, runtime::TimePoint) override {}
  void OnCongestionEvent(PacketNumber, platform::quic::ByteCount, platform::quic::ByteCount) override {}
  void OnCongestionEventEx(platform::quic::ByteCount priorInFlight, runtime::TimePoint eventTime,
                           std::span<const platform::quic::AckedPacketInfo> acked,
                           std::span<const platform::quic::LostPacketInfo> lost) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(platform::quic::ByteCount size) override;
  void SetRTTStatsProvider(const platform::quic::RTTStats* provider) override { rttStats_ = provider; }
  bool InSlowStart() const override { return mode_ == Mode::Startup; }
  bool InRecovery() const override { return recoveryState_ != RecoveryState::NotInRecovery; }
  platform::quic::ByteCount GetCongestionWindow() const override { return platform::quic::ByteCount(congestionWindow()); }
  runtime::Error Failure() const override;

  // The window's rate (window / smoothed RTT), which the pacer follows.
  Bandwidth BandwidthEstimate() const;
  Bandwidth MaxBandwidth() const { return maxBandwidth_.GetBest(); }
  Mode GetMode() const { return mode_; }
  double PacingGain() const { return pacingGain_; }
  int CycleOffset() const { return cycleCurrentOffset_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  int64_t MinRtt() const { return minRtt_; }
  int64_t RoundTripCount() const { return roundTripCount_; }
  Bytes WindowFloor() const { return 4 * maxDatagramSize_; }
  Bytes InitialCongestionWindow() const { return initialCongestionWindow_; }
  const BandwidthSampler& Sampler() const { return sampler_; }
  void SeedRandom(uint64_t seed) { random_.seed(seed); }
  // The phase PROBE_BW starts at, from a random number.
  static int FirstProbeBWPhase(uint64_t random);

 private:
  Bytes congestionWindow() const;
  // The path's bandwidth as the model sees it: the windowed maximum of the
  // delivery-rate samples (unlimited until the first one). Deriving it from
  // the window instead (BandwidthEstimate) would make the target window a
  // multiple of the window itself: DRAIN would never drain and the window
  // would climb to its ceiling.
  Bandwidth modelBandwidth() const;
  int64_t minRttOrDefault() const { return minRtt_ > 0 ? minRtt_ : kDefaultMinRtt; }
  Bytes targetCongestionWindow(double gain) const;
  Bytes maxCongestionWindow() const { return kMaxCongestionWindowPackets * maxDatagramSize_; }
  uint64_t pacerRate() const;
  void enterStartupMode();
  void enterProbeBandwidthMode(int64_t now);
  void updateGainCyclePhase(int64_t now, Bytes priorInFlight, bool hasLosses);
  void checkIfFullBandwidthReached();
  void maybeExitStartupOrDrain(int64_t now);
  void maybeEnterOrExitProbeRtt(int64_t now, bool isRoundStart, bool minRttExpired);
  void calculateCongestionWindow(Bytes ackedBytes);
  void calculateRecoveryWindow(Bytes ackedBytes, Bytes lostBytes);

  using BandwidthFilter =
      congestion_v2::WindowedFilter<Bandwidth, int64_t, congestion_v2::MaxFilter<Bandwidth>>;
  using HeightFilter = congestion_v2::WindowedFilter<Bytes, int64_t, congestion_v2::MaxFilter<Bytes>>;

  Mode mode_ = Mode::Startup;
  const platform::quic::RTTStats* rttStats_ = nullptr;
  Bytes bytesInFlight_ = 0;
  BandwidthSampler sampler_;
  int64_t roundTripCount_ = 0;
  PacketNumber lastSendPacket_ = kInvalidPacketNumber;
  PacketNumber currentRoundTripEnd_ = 0;
  BandwidthFilter maxBandwidth_{kBandwidthWindowSize, 0, true};
  HeightFilter maxAckHeight_{kBandwidthWindowSize, 0, true};
  int64_t aggregationEpochStartTime_ = 0;
  Bytes aggregationEpochBytes_ = 0;
  int64_t minRtt_ = 0;
  int64_t minRttTimestamp_ = 0;
  Bytes congestionWindow_;
  Bytes initialCongestionWindow_;
  double highGain_ = kHighGain;
  double highCwndGain_ = kHighGain;
  double drainGain_ = kDrainGain;
  double pacingGain_ = 1;
  double congestionWindowGain_ = 1;
  double congestionWindowGainConst_ = kCongestionWindowGainConst;
  int64_t numStartupRtts_ = kRoundTripsWithoutGrowthBeforeExitingStartup;
  int cycleCurrentOffset_ = 0;
  int64_t lastCycleStart_ = 0;
  bool isAtFullBandwidth_ = false;
  int64_t roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  int64_t exitProbeRttAt_ = 0;
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  bool hasNoAppLimitedSample_ = false;
  RecoveryState recoveryState_ = RecoveryState::NotInRecovery;
  PacketNumber endRecoveryAt_ = 0;
  Bytes recoveryWindow_ = 0;
  Pacer pacer_;
  Bytes maxDatagramSize_;
  std::mt19937_64 random_;
  runtime::Error failure_;
};

}  // namespace zantor::transport::tuic::congestion
