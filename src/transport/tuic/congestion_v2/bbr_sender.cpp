/*
 * Decides how fast and how much a QUIC connection may send, from the delivery rate and RTT that
 * acknowledgements reveal. OnPacketSent charges the pacer and gives the sampler the packet's
 * state; OnCongestionEventEx turns a batch of acknowledgements and losses into one sample, updates
 * the bandwidth maximum and RTT minimum, moves the mode machine, and then recomputes pacing rate,
 * window and recovery window. The recomputation comes last because it reads the mode and gains
 * chosen just before it. CanSend, HasPacingBudget and TimeUntilSend answer from that state. Rates
 * are in bits per second, except towards the pacer, which takes bytes per second.
 */
#include "transport/tuic/congestion_v2/bbr_sender.h"
#include "runtime/errorf.h"

#include <algorithm>
#include <utility>

namespace zantor::transport::tuic::congestion_v2 {

BBRSender::BBRSender(Bytes maxDatagramSize, Bytes initialCongestionWindow, Bytes maxCongestionWindow,
                     Profile profile)
    : congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      maxCongestionWindow_(maxCongestionWindow),
      minCongestionWindow_(4 * maxDatagramSize),
      profile_(std::move(profile)),
      recoveryWindow_(maxCongestionWindow),
      cwndToCalculateMinPacingRate_(initialCongestionWindow),
      maxDatagramSize_(maxDatagramSize),
      random_(std::random_device{}()) {
  // The profile goes first: enterStartupMode copies highGain_ and highCwndGain_ into the active
  // gains, so the other order would start every profile with the standard ones.
  applyProfile();
  enterStartupMode();
}

void BBRSender::applyProfile() {
  // Names are matched exactly: anything else, "standard" included, keeps
  // the standard values set by the member initialisers.
  if (profile_ == kProfileAggressive) {
    highGain_ = 3.0;
    highCwndGain_ = 2.25;
    // Draining at the inverse of the STARTUP gain takes away the queue in about the time that gain
    // took to build it.
    drainGain_ = 1 / 3.0;
    congestionWindowGainConstant_ = 2.5;
    numStartupRtts_ = 4;
    enableAckAggregationDuringStartup_ = true;
    expireAckAggregationInStartup_ = true;
  } else if (profile_ == kProfileConservative) {
    highGain_ = 2.25;
    highCwndGain_ = 1.75;
    drainGain_ = 1 / 2.25;
    congestionWindowGainConstant_ = 1.75;
    numStartupRtts_ = 2;
    drainToTarget_ = true;
    detectOvershooting_ = true;
    // With a multiplier of 1 the lost bytes must exceed the whole initial window, rather than half
    // of it, while no sample free of application limits has been seen.
    bytesLostMultiplierWhileDetectingOvershooting_ = 1;
    sampler_.EnableOverestimateAvoidance();
    sampler_.SetReduceExtraAckedOnBandwidthIncrease(true);
  }
}

// The sender's own failure wins over the sampler's, so the first cause recorded here stays
// visible. An empty error means that neither has failed.
runtime::Error BBRSender::Failure() const {
  if (failure_) return failure_;
  if (sampler_.Misused()) {
    static const runtime::Error err = runtime::Error::New("congestion BUG: bandwidth sampler misused its ring buffer");
    return err;
  }
  return {};
}

// Falls back in three steps: the sampled minimum, the transport's statistics, then 100 ms. Zero
// means unknown in the first two, so the result is never zero and can be used as a divisor.
int64_t BBRSender::minRttForSender() const {
  if (minRtt_ != 0) return minRtt_;
  if (rttStats_) {
    int64_t m = Nanos(rttStats_->MinRTT());
    if (m != 0) return m;
  }
  return kDefaultMinRtt;
}

// Until a rate has been calculated, this derives one from the initial window sent once per RTT,
// times the STARTUP gain. For 40,960 bytes and the default 100 ms that is 409,600 bytes/s, or
// 3,276,800 bits/s, times 2.885 = 9,453,568 bits/s. The comparison before the multiplication by 8
// keeps that product from overflowing.
Bandwidth BBRSender::PacingRate() const {
  if (pacingRate_ != 0) return pacingRate_;
  uint64_t rate = MulDivU(uint64_t(initialCongestionWindow_), uint64_t(kSecond), uint64_t(minRttForSender()));
  return Bandwidth(highGain_ * double(rate > kInfiniteBandwidth / 8 ? kInfiniteBandwidth : rate * 8));
}

// Converts bits to bytes and applies the pacer's floor, so a tiny estimate cannot all but stop
// sending.
uint64_t BBRSender::pacerRate() const {
  return std::max<uint64_t>(uint64_t(double(PacingRate()) * 0.125), Pacer::kMinRate);
}

// The window in force, as opposed to the stored congestionWindow_. PROBE_RTT and recovery only
// mask the stored value, which is why it applies again as soon as they end.
Bytes BBRSender::congestionWindow() const {
  if (mode_ == Mode::ProbeRTT) return minCongestionWindow_;
  if (InRecovery()) return std::min(congestionWindow_, recoveryWindow_);
  return congestionWindow_;
}

// The bandwidth-delay product times the gain. With a 100 ms minimum RTT and 8,000,000 bits/s the
// product is 100,000 bytes, so a gain of 2 gives 200,000. Without a bandwidth sample the product
// is 0 and the initial window takes its place; the four-datagram minimum holds in both cases.
Bytes BBRSender::TargetCongestionWindow(double gain) const {
  Bytes bdp = Bytes(MulDivU(uint64_t(minRttForSender()), maxBandwidth_.GetBest(), 8 * uint64_t(kSecond)));
  Bytes cwnd = Bytes(gain * double(bdp));
  if (cwnd == 0) cwnd = Bytes(gain * double(initialCongestionWindow_));
  return std::max(cwnd, minCongestionWindow_);
}

runtime::TimePoint BBRSender::TimeUntilSend(platform::quic::ByteCount) {
  return FromNanos(pacer_.TimeUntilSend(pacerRate()));
}

bool BBRSender::HasPacingBudget(runtime::TimePoint now) {
  // Asks for a full datagram's worth of budget, whatever the size of the next packet.
  return pacer_.Budget(Nanos(now), pacerRate()) >= maxDatagramSize_;
}

bool BBRSender::CanSend(platform::quic::ByteCount bytesInFlight) {
  return Bytes(bytesInFlight) < congestionWindow();
}

void BBRSender::OnPacketSent(runtime::TimePoint sentTime, platform::quic::ByteCount bytesInFlight,
                             PacketNumber packetNumber, platform::quic::ByteCount bytes, bool isRetransmittable) {
  int64_t t = Nanos(sentTime);
  pacer_.SentPacket(t, Bytes(bytes), pacerRate());
  lastSentPacket_ = packetNumber;
  bytesInFlight_ = Bytes(bytesInFlight);
  // The transport's count includes an ack-eliciting packet itself; what
  // matters here is whether anything was in flight before it.
  Bytes prior = isRetransmittable ? std::max<Bytes>(bytesInFlight_ - Bytes(bytes), 0) : bytesInFlight_;
  // Sending into an empty pipe ends an idle period. The flag keeps the next congestion event from
  // entering PROBE_RTT over a minimum RTT that expired only because nothing was sent.
  if (prior == 0) exitingQuiescence_ = true;
  sampler_.OnPacketSent(t, packetNumber, Bytes(bytes), prior, isRetransmittable);
}

void BBRSender::OnCongestionEventEx(platform::quic::ByteCount priorInFlightCount, runtime::TimePoint eventTime,
                                    std::span<const platform::quic::AckedPacketInfo> acked,
                                    std::span<const platform::quic::LostPacketInfo> lost) {
  int64_t now = Nanos(eventTime);
  Bytes priorInFlight = Bytes(priorInFlightCount);
  // The totals are read before the sampler runs, so that the differences taken later cover this
  // event alone. An acknowledged packet whose state was already dropped adds nothing to them.
  Bytes totalBytesAckedBefore = sampler_.TotalBytesAcked();
  Bytes totalBytesLostBefore = sampler_.TotalBytesLost();

  // Less than one bandwidth-delay product in flight cannot fill the path, so the coming samples
  // are marked as limited by the application. This compares with the estimate as it stood before
  // the event.
  if (priorInFlight < TargetCongestionWindow(1)) sampler_.OnAppLimited();

  Bytes inFlight = priorInFlight;
  for (const auto& a : acked) inFlight -= Bytes(a.bytesAcked);
  for (const auto& l : lost) inFlight -= Bytes(l.bytesLost);
  bytesInFlight_ = std::max<Bytes>(inFlight, 0);

  bool hasLosses = !lost.empty();
  bool isRoundStart = false;
  PacketNumber lastAcked = kInvalidPacketNumber;
  for (const auto& a : acked) lastAcked = std::max(lastAcked, a.packetNumber);
  if (!acked.empty()) {
    // A round ends when a packet sent after the round began is acknowledged. If packet 20 was the
    // last one sent at the start, the first acknowledgement of 21 or above begins the next round.
    if (currentRoundTripEnd_ == kInvalidPacketNumber || lastAcked > currentRoundTripEnd_) {
      isRoundStart = true;
      ++roundTripCount_;
      currentRoundTripEnd_ = lastSentPacket_;
    }
    // Losses while still searching for the bandwidth are expected; recovery
    // only protects an estimate once there is one.
    if (isAtFullBandwidth_) {
      // Each further loss moves the end of recovery out to the newest packet sent, so leaving
      // takes the acknowledgement of a packet sent after the last loss.
      if (hasLosses) endRecoveryAt_ = lastSentPacket_;
      switch (recoveryState_) {
        case RecoveryState::NotInRecovery:
          if (hasLosses) {
            recoveryState_ = RecoveryState::Conservation;
            // Zero marks the window as not yet set; calculateRecoveryWindow replaces it later in
            // this same event.
            recoveryWindow_ = 0;
            // Restarting the round here makes Conservation last until a packet sent after the loss
            // is acknowledged.
            currentRoundTripEnd_ = lastSentPacket_;
          }
          break;
        case RecoveryState::Conservation:
          if (isRoundStart) recoveryState_ = RecoveryState::Growth;
          // Both steps can happen in one event: if no losses followed the first, the
          // acknowledgement that ends Conservation also lies beyond endRecoveryAt_ and ends
          // recovery outright.
          [[fallthrough]];
        case RecoveryState::Growth:
          if (!hasLosses && lastAcked > endRecoveryAt_) recoveryState_ = RecoveryState::NotInRecovery;
          break;
      }
    }
  }

  CongestionEventSample sample =
      sampler_.OnCongestionEvent(now, acked, lost, maxBandwidth_.GetBest(), kInfiniteBandwidth, roundTripCount_);
  if (sample.lastPacketSendState.isValid) {
    lastSampleIsAppLimited_ = sample.lastPacketSendState.isAppLimited;
    if (!lastSampleIsAppLimited_) hasNoAppLimitedSample_ = true;
  }

  Bytes bytesAcked = sampler_.TotalBytesAcked() - totalBytesAckedBefore;
  Bytes bytesLost = sampler_.TotalBytesLost() - totalBytesLostBefore;
  // An application-limited sample is only a lower bound on the path's rate. It may raise the
  // maximum but must not enter the filter below it, where it could take over once older samples
  // expire.
  if (bytesAcked > 0 && !(sample.sampleIsAppLimited && sample.sampleMaxBandwidth <= maxBandwidth_.GetBest())) {
    maxBandwidth_.Update(sample.sampleMaxBandwidth, roundTripCount_);
  }

  bool minRttExpired = false;
  if (sample.sampleRtt != kNoRtt) {
    // On expiry the current sample replaces the minimum even if it is larger, and the timestamp
    // restarts. The flag is therefore true for this one event, and PROBE_RTT must be entered now
    // or wait for another expiry.
    minRttExpired = minRtt_ != 0 && now > minRttTimestamp_ + kMinRttExpiry;
    if (minRttExpired || sample.sampleRtt < minRtt_ || minRtt_ == 0) {
      minRtt_ = sample.sampleRtt;
      minRttTimestamp_ = now;
    }
  }

  if (hasLosses) {
    ++numLossEventsInRound_;
    bytesLostInRound_ += bytesLost;
  }

  // The mode steps run in this order so that one event can find full bandwidth, leave STARTUP and,
  // with little in flight, pass through DRAIN into PROBE_BW. The calculations after them then use
  // the final gains.
  if (mode_ == Mode::ProbeBW) updateGainCyclePhase(now, priorInFlight, hasLosses);
  if (isRoundStart && !isAtFullBandwidth_) checkIfFullBandwidthReached(sample.lastPacketSendState);
  maybeExitStartupOrDrain(now);
  maybeEnterOrExitProbeRtt(now, isRoundStart, minRttExpired);

  calculatePacingRate(bytesLost);
  calculateCongestionWindow(bytesAcked, sample.extraAcked);
  calculateRecoveryWindow(bytesAcked, bytesLost);

  // States of packets well below the acknowledged ones can no longer give a
  // sample; dropping them keeps the table at about one window.
  if (!acked.empty()) {
    // This comes after sampling because the sampler needs the stored states to build its samples.
    // Packets numbered below the argument are dropped.
    sampler_.RemoveObsoletePackets(lastAcked - 2);
  } else if (hasLosses) {
    PacketNumber lastLost = kInvalidPacketNumber;
    for (const auto& l : lost) lastLost = std::max(lastLost, l.packetNumber);
    sampler_.RemoveObsoletePackets(lastLost + 1);
  }
  // Cleared only after checkIfFullBandwidthReached has read them, so losses reported with a
  // round's first event count towards the round that just ended.
  if (isRoundStart) {
    numLossEventsInRound_ = 0;
    bytesLostInRound_ = 0;
  }
}

void BBRSender::enterStartupMode() {
  mode_ = Mode::Startup;
  pacingGain_ = highGain_;
  congestionWindowGain_ = highCwndGain_;
}

int BBRSender::FirstProbeBWPhase(uint64_t below10000) {
  // Any phase but the draining one: starting PROBE_BW by draining would
  // leave the pipe under-filled right after DRAIN emptied the queue.
  int phase = int(below10000 % 7);
  return phase == 0 ? 0 : phase + 1;
}

void BBRSender::enterProbeBandwidthMode(int64_t now) {
  mode_ = Mode::ProbeBW;
  congestionWindowGain_ = congestionWindowGainConstant_;
  cycleCurrentOffset_ = FirstProbeBWPhase(std::uniform_int_distribution<uint64_t>(0, 9999)(random_));
  lastCycleStart_ = now;
  pacingGain_ = kPacingGains[cycleCurrentOffset_];
}

// A phase normally lasts a little over one minimum RTT. The probing phase lasts longer while there
// are no losses and the extra data is not yet in flight, since otherwise the higher rate would
// never be tested. The draining phase ends early once no more than one bandwidth-delay product is
// in flight.
void BBRSender::updateGainCyclePhase(int64_t now, Bytes priorInFlight, bool hasLosses) {
  bool shouldAdvance = now - lastCycleStart_ > minRttForSender();
  if (pacingGain_ > 1 && !hasLosses && priorInFlight < TargetCongestionWindow(pacingGain_)) shouldAdvance = false;
  if (pacingGain_ < 1 && bytesInFlight_ <= TargetCongestionWindow(1)) shouldAdvance = true;
  if (!shouldAdvance) return;
  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % 8;
  lastCycleStart_ = now;
  // Draining to target: stay at the low gain until the queue is gone.
  if (drainToTarget_ && pacingGain_ < 1 && kPacingGains[cycleCurrentOffset_] == 1 &&
      bytesInFlight_ > TargetCongestionWindow(1)) {
    // The offset has already moved on but the gain stays at 0.75. The hold lasts no longer than
    // phase 0, whose gain is not 1.
    return;
  }
  pacingGain_ = kPacingGains[cycleCurrentOffset_];
}

// Looks for growth of at least 25% over the last recorded maximum: after 8 Mbit/s the maximum must
// reach 10 Mbit/s to reset the count. Otherwise the round counts as flat, and numStartupRtts_ flat
// rounds in a row end the search. Application-limited rounds are skipped, as they say nothing
// about the path.
void BBRSender::checkIfFullBandwidthReached(const SendTimeState& lastPacketSendState) {
  if (lastSampleIsAppLimited_) return;
  Bandwidth target = Bandwidth(double(bandwidthAtLastRound_) * 1.25);
  if (maxBandwidth_.GetBest() >= target) {
    bandwidthAtLastRound_ = maxBandwidth_.GetBest();
    roundsWithoutBandwidthGain_ = 0;
    if (expireAckAggregationInStartup_) sampler_.ResetMaxAckHeightTracker(0, roundTripCount_);
    return;
  }
  ++roundsWithoutBandwidthGain_;
  if (roundsWithoutBandwidthGain_ >= numStartupRtts_) {
    isAtFullBandwidth_ = true;
    return;
  }
  // Heavy loss in one round also ends the search.
  if (numLossEventsInRound_ >= 8 && lastPacketSendState.isValid && lastPacketSendState.bytesInFlight > 0 &&
      bytesLostInRound_ > 0 && bytesLostInRound_ > Bytes(0.02 * double(lastPacketSendState.bytesInFlight))) {
    isAtFullBandwidth_ = true;
  }
}

void BBRSender::maybeExitStartupOrDrain(int64_t now) {
  if (mode_ == Mode::Startup && isAtFullBandwidth_) {
    mode_ = Mode::Drain;
    pacingGain_ = drainGain_;
    congestionWindowGain_ = highCwndGain_;
  }
  if (mode_ == Mode::Drain && bytesInFlight_ <= TargetCongestionWindow(1)) enterProbeBandwidthMode(now);
}

// PROBE_RTT first waits until the data in flight has fallen to about the minimum window, then
// stays for at least 200 ms and one round start, so that RTT samples are taken with the queue
// empty.
void BBRSender::maybeEnterOrExitProbeRtt(int64_t now, bool isRoundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != Mode::ProbeRTT) {
    mode_ = Mode::ProbeRTT;
    pacingGain_ = 1;
    exitProbeRttAt_ = 0;
  }
  if (mode_ == Mode::ProbeRTT) {
    // The small window holds the rate down on purpose, so samples from this time must not pass for
    // the path's capacity.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == 0) {
      if (bytesInFlight_ < minCongestionWindow_ + kMaxIncomingPacketSize) {
        exitProbeRttAt_ = now + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (isRoundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Restarts the ten-second expiry, which would otherwise still count from before the probe.
        minRttTimestamp_ = now;
        if (isAtFullBandwidth_) {
          enterProbeBandwidthMode(now);
        } else {
          enterStartupMode();
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

// At full bandwidth the rate follows gain times maximum both up and down. Before that it may only
// rise, so one weak sample cannot slow STARTUP; the single way down is the overshoot check.
void BBRSender::calculatePacingRate(Bytes bytesLost) {
  Bandwidth best = maxBandwidth_.GetBest();
  if (best == 0) return;
  Bandwidth target = Bandwidth(pacingGain_ * double(best));
  if (isAtFullBandwidth_) {
    pacingRate_ = target;
    return;
  }
  int64_t statsMinRtt = rttStats_ ? Nanos(rttStats_->MinRTT()) : 0;
  if (pacingRate_ == 0 && statsMinRtt != 0) {
    // The first rate comes from the initial window over the measured RTT and has no gain applied.
    pacingRate_ = MulDivU(uint64_t(initialCongestionWindow_), uint64_t(kSecond), uint64_t(statsMinRtt)) * 8;
    return;
  }
  if (detectOvershooting_) {
    bytesLostWhileDetectingOvershooting_ += bytesLost;
    // Losses while the rate is falling mean STARTUP overshot: drop back, but
    // not below what the initial window would pace at.
    if (target < pacingRate_ && bytesLostWhileDetectingOvershooting_ > 0 &&
        (hasNoAppLimitedSample_ ||
         bytesLostWhileDetectingOvershooting_ * bytesLostMultiplierWhileDetectingOvershooting_ >
             initialCongestionWindow_)) {
      // Before any RTT sample the sender's own default stands in for the
      // statistics' minimum.
      int64_t rtt = statsMinRtt != 0 ? statsMinRtt : minRttForSender();
      Bandwidth floor = MulDivU(uint64_t(cwndToCalculateMinPacingRate_), uint64_t(kSecond), uint64_t(rtt)) * 8;
      pacingRate_ = std::max(target, floor);
      bytesLostWhileDetectingOvershooting_ = 0;
      detectOvershooting_ = false;
    }
  }
  pacingRate_ = std::max(pacingRate_, target);
}

void BBRSender::calculateCongestionWindow(Bytes bytesAcked, Bytes excessAcked) {
  // The stored window is left alone, so the former size returns when PROBE_RTT ends.
  if (mode_ == Mode::ProbeRTT) return;
  Bytes target = TargetCongestionWindow(congestionWindowGain_);
  if (isAtFullBandwidth_) {
    // Acknowledgements that arrive in clumps leave the sender waiting between them; the largest
    // recent excess is added so that the window does not run out meanwhile.
    target += sampler_.MaxAckHeight();
  } else if (enableAckAggregationDuringStartup_) {
    target += excessAcked;
  }
  if (isAtFullBandwidth_) {
    // Growth is limited to the bytes acknowledged, but a window above the target drops to it at
    // once.
    congestionWindow_ = std::min(congestionWindow_ + bytesAcked, target);
  } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
    congestionWindow_ += bytesAcked;
  }
  congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
}

// Losses shrink this window, and only Growth adds acknowledged bytes. From 50,000 bytes, an event
// with 2,560 lost and 1,280 acknowledged gives 47,440 + 1,280 = 48,720. The floor of bytes in
// flight plus bytes acknowledged still lets about as much be sent as has just arrived.
void BBRSender::calculateRecoveryWindow(Bytes bytesAcked, Bytes bytesLost) {
  if (!InRecovery()) return;
  if (recoveryWindow_ == 0) {
    recoveryWindow_ = bytesInFlight_ + bytesAcked;
  } else {
    recoveryWindow_ = bytesLost > recoveryWindow_ ? maxDatagramSize_ : recoveryWindow_ - bytesLost;
    if (recoveryState_ == RecoveryState::Growth) recoveryWindow_ += bytesAcked;
    recoveryWindow_ = std::max(recoveryWindow_, bytesInFlight_ + bytesAcked);
  }
  recoveryWindow_ = std::max(recoveryWindow_, minCongestionWindow_);
}

void BBRSender::SetMaxDatagramSize(platform::quic::ByteCount size) {
  Bytes s = Bytes(size);
  if (s < maxDatagramSize_) {
    // A shrinking datagram size is the transport's bug; keep the old size
    // and let the transport close the connection with this error.
    if (!failure_) failure_ = runtime::Errorf("congestion BUG: decreased max datagram size from {} to {}", maxDatagramSize_, s);
    return;
  }
  Bytes old = maxDatagramSize_;
  Bytes oldMin = minCongestionWindow_;
  Bytes oldInitial = initialCongestionWindow_;
  initialCongestionWindow_ = MulDiv(initialCongestionWindow_, s, old);
  maxCongestionWindow_ = MulDiv(maxCongestionWindow_, s, old);
  cwndToCalculateMinPacingRate_ = MulDiv(cwndToCalculateMinPacingRate_, s, old);
  minCongestionWindow_ = 4 * s;
  maxDatagramSize_ = s;
  // A window sitting exactly at the old minimum or initial size follows that size; one that has
  // moved elsewhere keeps its byte count within the new limits. The old values are saved above for
  // these comparisons.
  if (congestionWindow_ == oldMin) {
    congestionWindow_ = minCongestionWindow_;
  } else if (congestionWindow_ == oldInitial) {
    congestionWindow_ = initialCongestionWindow_;
  } else {
    congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
  }
  recoveryWindow_ = std::clamp(recoveryWindow_, minCongestionWindow_, maxCongestionWindow_);
  pacer_.SetMaxDatagramSize(s);
}

}  // namespace zantor::transport::tuic::congestion_v2
