// The BBR sender with profiles ("bbr", "ved_odor_o2"): the BBR version 1
// model (STARTUP, DRAIN, PROBE_BW, PROBE_RTT; windowed maximum of delivery
// rate, windowed minimum of RTT) whose gains and options come from a profile
// ("standard", "aggressive", "conservative"), fed by the delivery-rate
// sampler and paced by its own token bucket.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>

#include "platform/quic/congestion.h"
#include "transport/tuic/congestion_v2/bandwidth_sampler.h"
#include "transport/tuic/congestion_v2/pacer.h"
#include "transport/tuic/congestion_v2/units.h"
#include "transport/tuic/congestion_v2/windowed_filter.h"

namespace zantor::transport::tuic::congestion_v2 {

using Profile = std::string;
inline constexpr const char* kProfileStandard = "standard";
inline constexpr const char* kProfileAggressive = "aggressive";
inline constexpr const char* kProfileConservative = "conservative";

// The transport reports each packet through OnPacketSent and each batch of acknowledgements and
// losses through OnCongestionEventEx; the queries reflect the state those two leave behind. There
// is no locking, so calls must not overlap.
class BBRSender final : public platform::quic::SendAlgorithm {
 public:
  enum class Mode { Startup = 0, Drain = 1, ProbeBW = 2, ProbeRTT = 3 };
  // Conservation holds the recovery window down for the first round after a loss; Growth lets it
  // rise with acknowledged bytes.
  enum class RecoveryState { NotInRecovery = 0, Conservation = 1, Growth = 2 };

  // One phase probes, the next drains what the probe queued, and six cruise. The gains average 1,
  // so a full cycle sends at the estimated bandwidth.
  static constexpr double kPacingGains[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
  // Counted in rounds: one cycle of eight phases plus two, so a maximum found while probing
  // survives until the next probe.
  static constexpr uint64_t kBandwidthWindowSize = 8 + 2;
  static constexpr int64_t kMinRttExpiry = 10 * kSecond;
  static constexpr int64_t kProbeRttTime = 200 * kMillisecond;
  static constexpr int64_t kDefaultMinRtt = 100 * kMillisecond;
  // Slack above the minimum window when PROBE_RTT checks whether the flight has drained: with
  // 1,280-byte datagrams, below 5,120 + 1,452 = 6,572 bytes.
  static constexpr Bytes kMaxIncomingPacketSize = 1452;

  // All sizes in bytes.
  BBRSender(Bytes maxDatagramSize, Bytes initialCongestionWindow, Bytes maxCongestionWindow, Profile profile);

  runtime::TimePoint TimeUntilSend(platform::quic::ByteCount bytesInFlight) override;
  bool HasPacingBudget(runtime::TimePoint now) override;
  void OnPacketSent(runtime::TimePoint sentTime, platform::quic::ByteCount bytesInFlight, PacketNumber packetNumber,
                    platform::quic::ByteCount bytes, bool isRetransmittable) override;
  bool CanSend(platform::quic::ByteCount bytesInFlight) override;
  // This hook and the other empty ones do nothing because the model takes acknowledgements and
  // losses only in batches, through OnCongestionEventEx.
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, platform::quic::ByteCount, platform::quic::ByteCount, runtime::TimePoint) override {}
  void OnCongestionEvent(PacketNumber, platform::quic::ByteCount, platform::quic::ByteCount) override {}
  void OnCongestionEventEx(platform::quic::ByteCount priorInFlight, runtime::TimePoint eventTime,
                           std::span<const platform::quic::AckedPacketInfo> acked,
                           std::span<const platform::quic::LostPacketInfo> lost) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(platform::quic::ByteCount size) override;
  // The pointer is not owned and is read on later calls, so the provider must outlive the sender
  // or be replaced by null, which is handled as having no statistics.
  void SetRTTStatsProvider(const platform::quic::RTTStats* provider) override { rttStats_ = provider; }
  bool InSlowStart() const override { return mode_ == Mode::Startup; }
  bool InRecovery() const override { return recoveryState_ != RecoveryState::NotInRecovery; }
  // Reports the window in force, including the PROBE_RTT and recovery limits, rather than the
  // stored one.
  platform::quic::ByteCount GetCongestionWindow() const override { return platform::quic::ByteCount(congestionWindow()); }
  runtime::Error Failure() const override;

  // Bits per second.
  Bandwidth PacingRate() const;
  Bandwidth MaxBandwidth() const { return maxBandwidth_.GetBest(); }
  Bytes TargetCongestionWindow(double gain) const;
  Mode GetMode() const { return mode_; }
  double PacingGain() const { return pacingGain_; }
  double CongestionWindowGain() const { return congestionWindowGain_; }
  int CycleOffset() const { return cycleCurrentOffset_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  RecoveryState GetRecoveryState() const { return recoveryState_; }
  // Zero until the first RTT sample; the fallbacks apply only inside the calculations.
  int64_t MinRtt() const { return minRtt_; }
  Bytes MinCongestionWindow() const { return minCongestionWindow_; }
  Bytes MaxCongestionWindow() const { return maxCongestionWindow_; }
  Bytes InitialCongestionWindow() const { return initialCongestionWindow_; }
  Bytes RecoveryWindow() const { return recoveryWindow_; }
  Bytes MaxDatagramSize() const { return maxDatagramSize_; }
  const Profile& GetProfile() const { return profile_; }
  double HighGain() const { return highGain_; }
  double HighCwndGain() const { return highCwndGain_; }
  double DrainGain() const { return drainGain_; }
  double CongestionWindowGainConstant() const { return congestionWindowGainConstant_; }
  int64_t NumStartupRtts() const { return numStartupRtts_; }
  bool DrainToTarget() const { return drainToTarget_; }
  bool DetectOvershooting() const { return detectOvershooting_; }
  bool EnableAckAggregationDuringStartup() const { return enableAckAggregationDuringStartup_; }
  bool ExpireAckAggregationInStartup() const { return expireAckAggregationInStartup_; }
  uint8_t BytesLostMultiplier() const { return bytesLostMultiplierWhileDetectingOvershooting_; }
  const BandwidthSampler& Sampler() const { return sampler_; }
  const Pacer& PacerState() const { return pacer_; }
  // A fixed seed makes the choice of the first PROBE_BW phase repeatable.
  void SeedRandom(uint64_t seed) { random_.seed(seed); }
  // The phase PROBE_BW starts at, from a number below 10,000.
  static int FirstProbeBWPhase(uint64_t below10000);

 private:
  Bytes congestionWindow() const;
  int64_t minRttForSender() const;
  uint64_t pacerRate() const;  // bytes per second
  void applyProfile();
  void enterStartupMode();
  void enterProbeBandwidthMode(int64_t now);
  void updateGainCyclePhase(int64_t now, Bytes priorInFlight, bool hasLosses);
  void checkIfFullBandwidthReached(const SendTimeState& lastPacketSendState);
  void maybeExitStartupOrDrain(int64_t now);
  void maybeEnterOrExitProbeRtt(int64_t now, bool isRoundStart, bool minRttExpired);
  void calculatePacingRate(Bytes bytesLost);
  void calculateCongestionWindow(Bytes bytesAcked, Bytes excessAcked);
  void calculateRecoveryWindow(Bytes bytesAcked, Bytes bytesLost);

  using BandwidthFilter = WindowedFilter<Bandwidth, uint64_t, MaxFilter<Bandwidth>>;

  const platform::quic::RTTStats* rttStats_ = nullptr;
  Pacer pacer_;
  Mode mode_ = Mode::Startup;
  BandwidthSampler sampler_{kBandwidthWindowSize};
  uint64_t roundTripCount_ = 0;
  PacketNumber lastSentPacket_ = kInvalidPacketNumber;
  // The newest packet sent when the current round, or a recovery, began.
  PacketNumber currentRoundTripEnd_ = kInvalidPacketNumber;
  int64_t numLossEventsInRound_ = 0;
  Bytes bytesLostInRound_ = 0;
  BandwidthFilter maxBandwidth_{kBandwidthWindowSize};
  int64_t minRtt_ = 0;
  // When minRtt_ was last replaced or PROBE_RTT last ended; the expiry counts from here.
  int64_t minRttTimestamp_ = 0;
  Bytes congestionWindow_;
  Bytes initialCongestionWindow_;
  Bytes maxCongestionWindow_;
  Bytes minCongestionWindow_;
  Profile profile_;
  double highGain_ = 2.885;
  double highCwndGain_ = 2.0;
  double drainGain_ = 1 / 2.885;
  // Bits per second; zero until first calculated, and PacingRate() then derives a value instead.
  Bandwidth pacingRate_ = 0;
  double pacingGain_ = 1;
  double congestionWindowGain_ = 1;
  double congestionWindowGainConstant_ = 2.0;
  int64_t numStartupRtts_ = 3;
  int cycleCurrentOffset_ = 0;
  int64_t lastCycleStart_ = 0;
  // Never cleared once set, so PROBE_RTT returns to PROBE_BW from then on and not to STARTUP.
  bool isAtFullBandwidth_ = false;
  int64_t roundsWithoutBandwidthGain_ = 0;
  // The maximum at the last round that showed enough growth, not simply that of the previous
  // round. It starts at zero, so the first check always counts as growth.
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  // Zero while PROBE_RTT still waits for the flight to drain; after that, the earliest time to
  // leave.
  int64_t exitProbeRttAt_ = 0;
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  bool hasNoAppLimitedSample_ = false;
  RecoveryState recoveryState_ = RecoveryState::NotInRecovery;
  // Recovery can end only with the acknowledgement of a packet above this number.
  PacketNumber endRecoveryAt_ = kInvalidPacketNumber;
  // Has effect only in recovery, where zero means that the first calculation is still due.
  Bytes recoveryWindow_;
  bool enableAckAggregationDuringStartup_ = false;
  bool expireAckAggregationInStartup_ = false;
  bool drainToTarget_ = false;
  // Switched off after the rate has been lowered once, so this happens at most once per
  // connection.
  bool detectOvershooting_ = false;
  Bytes bytesLostWhileDetectingOvershooting_ = 0;
  uint8_t bytesLostMultiplierWhileDetectingOvershooting_ = 2;
  // Starts equal to the initial window and is rescaled with it; sets the lowest rate the overshoot
  // check may fall back to.
  Bytes cwndToCalculateMinPacingRate_;
  Bytes maxDatagramSize_;
  // Taken from the transport on each send and lowered by acknowledged and lost bytes on each
  // event, never below zero.
  Bytes bytesInFlight_ = 0;
  std::mt19937_64 random_;
  // Keeps the first rejected datagram size; later ones do not overwrite it.
  runtime::Error failure_;
};

}  // namespace zantor::transport::tuic::congestion_v2
