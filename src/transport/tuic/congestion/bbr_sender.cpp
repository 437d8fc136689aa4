/*
 * Estimates a path's delivery rate and minimum RTT, and turns them into a pacing rate and a
 * congestion window. The sampler stores a snapshot of its running totals with each ack-eliciting
 * packet, and the acknowledgement compares that snapshot with the totals of the moment to get a
 * rate. OnCongestionEventEx feeds these samples to the filters, then moves the mode and its gains,
 * and computes the windows last because they depend on both. The send-side calls pace and limit by
 * that state, and leave behind the in-flight count and last packet number that the next event
 * works from.
 */
#include "transport/tuic/congestion/bbr_sender.h"

#include <algorithm>

#include "transport/tuic/congestion/cubic_sender.h"

namespace zantor::transport::tuic::congestion {

// ---- BandwidthSampler ----

void BandwidthSampler::OnPacketSent(int64_t sentTime, PacketNumber number, Bytes bytes, Bytes priorInFlight,
                                    bool ackEliciting) {
  // Recorded before the early return, so that OnAppLimited can end its phase at the newest packet
  // even if that one was ACK-only.
  lastSendPacket_ = number;
  // Only ack-eliciting packets are ever reported as acknowledged or lost, so
  // only they get a state: a state kept for an ACK-only packet would never
  // be released and the table would grow for the whole connection.
  if (!ackEliciting) return;
  totalBytesSent_ += bytes;
  // Sending after quiescence: there is no flight to measure against, so the
  // next sample starts from this packet.
  if (priorInFlight == 0) {
    // With both references set to this very packet its send interval is zero, so OnPacketAcked
    // leaves its send rate infinite and the ack rate alone decides.
    lastAckedPacketAckTime_ = sentTime;
    lastAckedPacketSentTime_ = sentTime;
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
  }
  if (connectionStats_.GetEntry(number)) return;
  ConnectionStateOnSentPacket s;
  s.packetNumber = number;
  s.sendTime = sentTime;
  s.size = bytes;
  s.totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket_;
  s.lastAckedPacketSentTime = lastAckedPacketSentTime_;
  s.lastAckedPacketAckTime = lastAckedPacketAckTime_;
  // The sent total already includes this packet, while the acked total is what had arrived before
  // it left; OnPacketAcked subtracts from both.
  s.sendTimeState = SendTimeState{true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_};
  connectionStats_.Emplace(number, s);
}

// Yields the smaller of send rate and ack rate, in bits per second. If 12,000 bytes were sent over
// 10 ms (9.6 Mbit/s) and acknowledged over 12 ms (8 Mbit/s), the sample is 8 Mbit/s. An untracked
// number gives an empty sample and changes no total.
BandwidthSample BandwidthSampler::OnPacketAcked(int64_t ackTime, PacketNumber number) {
  ConnectionStateOnSentPacket* found = connectionStats_.GetEntry(number);
  if (!found) return {};
  // Copied because the entry is removed before its values are used.
  ConnectionStateOnSentPacket s = *found;
  connectionStats_.Remove(number);

  totalBytesAcked_ += s.size;
  totalBytesSentAtLastAckedPacket_ = s.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = s.sendTime;
  lastAckedPacketAckTime_ = ackTime;
  // The phase ends only with a packet sent after its marker; earlier ones still left under the
  // limit.
  if (isAppLimited_ && number > endOfAppLimitedPhase_) isAppLimited_ = false;
  if (s.lastAckedPacketSentTime == 0) return {};

  Bandwidth sendRate = kInfiniteBandwidth;
  if (s.sendTime > s.lastAckedPacketSentTime) {
    sendRate = MulDivU(uint64_t(s.sendTimeState.totalBytesSent - s.totalBytesSentAtLastAckedPacket), kSecond,
                       uint64_t(s.sendTime - s.lastAckedPacketSentTime));
    // The comparison comes before the multiplication, so that the step from bytes to bits cannot
    // overflow.
    sendRate = sendRate > kInfiniteBandwidth / 8 ? kInfiniteBandwidth : sendRate * 8;
  }
  // Without a positive interval there is no ack rate to compute, and this also keeps the division
  // below from a zero divisor.
  if (ackTime <= s.lastAckedPacketAckTime) return {};
  Bandwidth ackRate = MulDivU(uint64_t(totalBytesAcked_ - s.sendTimeState.totalBytesAcked), kSecond,
                              uint64_t(ackTime - s.lastAckedPacketAckTime));
  ackRate = ackRate > kInfiniteBandwidth / 8 ? kInfiniteBandwidth : ackRate * 8;
  return BandwidthSample{std::min(sendRate, ackRate), ackTime - s.sendTime, s.sendTimeState};
}

// Removing the state makes a second report of the same packet a no-op, so its bytes count as lost
// once.
void BandwidthSampler::OnPacketLost(PacketNumber number) {
  ConnectionStateOnSentPacket* found = connectionStats_.GetEntry(number);
  if (!found) return;
  totalBytesLost_ += found->size;
  connectionStats_.Remove(number);
}

// ---- BBRSender ----

BBRSender::BBRSender(Bytes maxDatagramSize, Bytes initialCongestionWindow)
    : congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      pacer_(Pacer::kUnlimitedRate),
      maxDatagramSize_(maxDatagramSize),
      random_(std::random_device{}()) {
  enterStartupMode();
}

// A rejected datagram size is reported ahead of a misused packet table.
runtime::Error BBRSender::Failure() const {
  if (failure_) return failure_;
  if (sampler_.Misused()) {
    static const runtime::Error err = runtime::Error::New("congestion BUG: packet state table misused");
    return err;
  }
  return {};
}

Bandwidth BBRSender::BandwidthEstimate() const {
  if (!rttStats_) return kInfiniteBandwidth;
  int64_t srtt = Nanos(rttStats_->SmoothedRTT());
  if (srtt <= 0) return kInfiniteBandwidth;
  // Bytes per smoothed RTT, then bits: a window of 32,000 bytes over 50 ms gives 5.12 Mbit/s.
  return MulDivU(uint64_t(congestionWindow()), uint64_t(kSecond), uint64_t(srtt)) * 8;
}

uint64_t BBRSender::pacerRate() const {
  // Pacing is how the gains act: STARTUP sends faster than the path, DRAIN
  // slower, PROBE_BW around it. Before the first delivery-rate sample the
  // window's own rate stands in.
  Bandwidth best = maxBandwidth_.GetBest();
  // The gain applies only to a measured rate: 10 Mbit/s at gain 1.25 becomes 12.5 Mbit/s, handed
  // to the pacer as 1,562,500 bytes per second.
  Bandwidth bw = best != 0 ? Bandwidth(pacingGain_ * double(best)) : BandwidthEstimate();
  return bw == kInfiniteBandwidth ? Pacer::kUnlimitedRate : bw / 8;
}

// The window in force now. PROBE_RTT and recovery only cap it here and leave congestionWindow_
// stored, so the larger window is back once they end.
Bytes BBRSender::congestionWindow() const {
  if (mode_ == Mode::ProbeRTT) return WindowFloor();
  if (InRecovery()) return std::min(congestionWindow_, recoveryWindow_);
  return congestionWindow_;
}

Bandwidth BBRSender::modelBandwidth() const {
  Bandwidth best = maxBandwidth_.GetBest();
  return best == 0 ? kInfiniteBandwidth : best;
}

// Bandwidth times minimum RTT, scaled by gain: 10 Mbit/s over 40 ms is 50,000 bytes, or 100,000 at
// gain 2. Until there is a bandwidth sample the initial window takes the product's place, and the
// result never falls below four datagrams.
Bytes BBRSender::targetCongestionWindow(double gain) const {
  Bandwidth bw = modelBandwidth();
  Bytes cwnd = 0;
  if (bw != kInfiniteBandwidth) {
    Bytes bdp = Bytes(MulDivU(uint64_t(minRttOrDefault()), bw, 8 * uint64_t(kSecond)));
    cwnd = Bytes(double(bdp) * gain);
  }
  if (cwnd == 0) cwnd = Bytes(double(initialCongestionWindow_) * gain);
  return std::max(cwnd, WindowFloor());
}

runtime::TimePoint BBRSender::TimeUntilSend(platform::quic::ByteCount bytesInFlight) {
  bytesInFlight_ = Bytes(bytesInFlight);
  return FromNanos(pacer_.TimeUntilSend(pacerRate()));
}

bool BBRSender::HasPacingBudget(runtime::TimePoint now) {
  // Asks for room for a full datagram, whatever size the next packet will have.
  return pacer_.Budget(Nanos(now), pacerRate()) >= maxDatagramSize_;
}

bool BBRSender::CanSend(platform::quic::ByteCount bytesInFlight) {
  bytesInFlight_ = Bytes(bytesInFlight);
  return bytesInFlight_ < congestionWindow();
}

void BBRSender::OnPacketSent(runtime::TimePoint sentTime, platform::quic::ByteCount bytesInFlight,
                             PacketNumber packetNumber, platform::quic::ByteCount bytes, bool isRetransmittable) {
  int64_t t = Nanos(sentTime);
  pacer_.SentPacket(t, Bytes(bytes), pacerRate());
  lastSendPacket_ = packetNumber;
  bytesInFlight_ = Bytes(bytesInFlight);
  // The transport's count includes an ack-eliciting packet itself; what
  // matters here is whether anything was in flight before it.
  Bytes prior = isRetransmittable ? std::max<Bytes>(bytesInFlight_ - Bytes(bytes), 0) : bytesInFlight_;
  // Sending resumes after an idle spell, so an old minimum RTT is no reason to enter PROBE_RTT;
  // the flag holds that off for the next congestion event.
  if (prior == 0 && sampler_.IsAppLimited()) exitingQuiescence_ = true;
  if (aggregationEpochStartTime_ == 0) aggregationEpochStartTime_ = t;
  sampler_.OnPacketSent(t, packetNumber, Bytes(bytes), prior, isRetransmittable);
}

void BBRSender::OnCongestionEventEx(platform::quic::ByteCount priorInFlight, runtime::TimePoint eventTime,
                                    std::span<const platform::quic::AckedPacketInfo> acked,
                                    std::span<const platform::quic::LostPacketInfo> lost) {
  int64_t now = Nanos(eventTime);
  // Taken before the acknowledgements are processed; the difference afterwards is what this event
  // newly acknowledged.
  Bytes totalAckedBefore = sampler_.TotalBytesAcked();
  Bytes lostBytes = 0;
  for (const auto& l : lost) {
    sampler_.OnPacketLost(l.packetNumber);
    lostBytes += Bytes(l.bytesLost);
  }
  bool hasLosses = !lost.empty();
  bool isRoundStart = false;
  bool minRttExpired = false;

  if (!acked.empty()) {
    PacketNumber lastAcked = kInvalidPacketNumber;
    for (const auto& a : acked) lastAcked = std::max(lastAcked, a.packetNumber);
    // A round ends when a packet sent after the previous round's end is acknowledged. With the end
    // at 40, an ack of 41 starts a round, and the new end is the last packet sent so far.
    if (currentRoundTripEnd_ == 0 || lastAcked > currentRoundTripEnd_) {
      isRoundStart = true;
      ++roundTripCount_;
      currentRoundTripEnd_ = lastSendPacket_;
    }

    int64_t sampleMinRtt = 0;
    for (const auto& a : acked) {
      BandwidthSample s = sampler_.OnPacketAcked(now, a.packetNumber);
      lastSampleIsAppLimited_ = s.stateAtSend.isAppLimited;
      if (!s.stateAtSend.isAppLimited) hasNoAppLimitedSample_ = true;
      // An app-limited sample shows what was sent rather than what the path can carry, so it
      // counts only if it beats the current maximum.
      if (!s.stateAtSend.isAppLimited || s.bandwidth > modelBandwidth()) {
        maxBandwidth_.Update(s.bandwidth, roundTripCount_);
      }
      if (s.rtt > 0 && (sampleMinRtt == 0 || s.rtt < sampleMinRtt)) sampleMinRtt = s.rtt;
    }
    if (sampleMinRtt > 0) {
      minRttExpired = minRtt_ > 0 && now > minRttTimestamp_ + kMinRttExpiry;
      // An expired minimum is replaced even by a larger sample, which lets the model follow a path
      // that became longer.
      if (minRttExpired || sampleMinRtt < minRtt_ || minRtt_ == 0) {
        minRtt_ = sampleMinRtt;
        minRttTimestamp_ = now;
      }
    }

    // Every further loss moves the end of recovery out to the newest packet; leaving takes a
    // loss-free event that acknowledges something sent after it.
    if (hasLosses) endRecoveryAt_ = lastSendPacket_;
    switch (recoveryState_) {
      case RecoveryState::NotInRecovery:
        if (hasLosses) {
          recoveryState_ = RecoveryState::Conservation;
          // Zero tells calculateRecoveryWindow, later in this same event, to seed the window from
          // the bytes in flight.
          recoveryWindow_ = 0;
          // A round starts now, so that conservation lasts at least one.
          currentRoundTripEnd_ = lastSendPacket_;
        }
        break;
      case RecoveryState::Conservation:
        if (isRoundStart) recoveryState_ = RecoveryState::Growth;
        [[fallthrough]];
      case RecoveryState::Growth:
        if (!hasLosses && lastAcked > endRecoveryAt_) recoveryState_ = RecoveryState::NotInRecovery;
        break;
    }

    Bytes newlyAcked = sampler_.TotalBytesAcked() - totalAckedBefore;
    // Measures how far acknowledgements run ahead of the estimated bandwidth. At 8 Mbit/s, 10 ms
    // into an epoch, 10,000 bytes are expected; if the epoch held 14,000 and 3,000 more arrive, an
    // excess of 7,000 is recorded. An epoch at or below the expected amount starts over.
    Bytes expected = Bytes(MulDivU(maxBandwidth_.GetBest(), uint64_t(std::max<int64_t>(now - aggregationEpochStartTime_, 0)),
                                   8 * uint64_t(kSecond)));
    if (aggregationEpochBytes_ <= expected) {
      aggregationEpochStartTime_ = now;
      aggregationEpochBytes_ = newlyAcked;
    } else {
      aggregationEpochBytes_ += newlyAcked;
      maxAckHeight_.Update(aggregationEpochBytes_ - expected, roundTripCount_);
    }
  }

  // Runs before the mode changes below, so a PROBE_BW entered in this event keeps its first phase.
  if (mode_ == Mode::ProbeBW) updateGainCyclePhase(now, Bytes(priorInFlight), hasLosses);
  if (isRoundStart && !isAtFullBandwidth_) checkIfFullBandwidthReached();
  maybeExitStartupOrDrain(now);
  maybeEnterOrExitProbeRtt(now, isRoundStart, minRttExpired);

  Bytes ackedBytes = sampler_.TotalBytesAcked() - totalAckedBefore;
  calculateCongestionWindow(ackedBytes);
  calculateRecoveryWindow(ackedBytes, lostBytes);
}

void BBRSender::enterStartupMode() {
  mode_ = Mode::Startup;
  pacingGain_ = highGain_;
  congestionWindowGain_ = highCwndGain_;
}

int BBRSender::FirstProbeBWPhase(uint64_t random) {
  // Any phase but the draining one: starting PROBE_BW by draining would
  // leave the pipe under-filled right after DRAIN emptied the queue.
  int phase = int((random & ((uint64_t{1} << 63) - 1)) % 7);
  // Remainders 1 to 6 become phases 2 to 7, which skips phase 1, the one with gain 0.75.
  return phase == 0 ? 0 : phase + 1;
}

void BBRSender::enterProbeBandwidthMode(int64_t now) {
  mode_ = Mode::ProbeBW;
  congestionWindowGain_ = congestionWindowGainConst_;
  cycleCurrentOffset_ = FirstProbeBWPhase(random_());
  lastCycleStart_ = now;
  pacingGain_ = kPacingGains[cycleCurrentOffset_];
}

// A phase normally lasts one minimum RTT. The 1.25 phase goes on until a loss or until the flight
// has reached its target, and the 0.75 phase ends early once the queue is gone. For a
// bandwidth-delay product of 50,000 bytes those marks are 62,500 and 50,000.
void BBRSender::updateGainCyclePhase(int64_t now, Bytes priorInFlight, bool hasLosses) {
  bool shouldAdvance = now - lastCycleStart_ > minRttOrDefault();
  if (pacingGain_ > 1 && !hasLosses && priorInFlight < targetCongestionWindow(pacingGain_)) shouldAdvance = false;
  if (pacingGain_ < 1 && bytesInFlight_ <= targetCongestionWindow(1)) shouldAdvance = true;
  if (shouldAdvance) {
    cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % 8;
    lastCycleStart_ = now;
    pacingGain_ = kPacingGains[cycleCurrentOffset_];
  }
}

void BBRSender::checkIfFullBandwidthReached() {
  if (lastSampleIsAppLimited_) return;
  Bandwidth bw = modelBandwidth();
  // Growth means at least a quarter more: after 8 Mbit/s the next mark is 10 Mbit/s. Close to the
  // infinite value the sum is replaced, since it could overflow.
  Bandwidth target = bandwidthAtLastRound_ > kInfiniteBandwidth / 5 * 4 ? kInfiniteBandwidth
                                                                        : bandwidthAtLastRound_ + bandwidthAtLastRound_ / 4;
  if (bw < target) {
    // Once set, the flag stays for the sender's lifetime, so STARTUP is not entered again after
    // it.
    if (++roundsWithoutBandwidthGain_ >= numStartupRtts_) isAtFullBandwidth_ = true;
    return;
  }
  roundsWithoutBandwidthGain_ = 0;
  bandwidthAtLastRound_ = bw;
}

void BBRSender::maybeExitStartupOrDrain(int64_t now) {
  if (mode_ == Mode::Startup && isAtFullBandwidth_) {
    mode_ = Mode::Drain;
    pacingGain_ = drainGain_;
    congestionWindowGain_ = highCwndGain_;
  }
  // Not an else branch: if little is in flight already, STARTUP passes through DRAIN to PROBE_BW
  // within one event.
  if (mode_ == Mode::Drain && bytesInFlight_ <= targetCongestionWindow(1)) enterProbeBandwidthMode(now);
}

void BBRSender::maybeEnterOrExitProbeRtt(int64_t now, bool isRoundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != Mode::ProbeRTT) {
    mode_ = Mode::ProbeRTT;
    pacingGain_ = 1;
    exitProbeRttAt_ = 0;
  }
  if (mode_ == Mode::ProbeRTT) {
    // Packets sent under the tiny window are marked app-limited, so their low rates do not
    // displace the bandwidth estimate.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == 0) {
      // The 200 ms start only when the flight has shrunk to about the floor: below 6,000 bytes for
      // 1,200-byte datagrams. Leaving also takes a round start in a later event.
      if (bytesInFlight_ < WindowFloor() + maxDatagramSize_) {
        exitProbeRttAt_ = now + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (isRoundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Renews the minimum's age; otherwise it could count as expired again at once and bring
        // PROBE_RTT straight back.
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

// At full bandwidth the window follows its target both ways: with a target of 100,000 plus 7,000
// for ack aggregation, a window of 105,000 and 3,000 acknowledged give 107,000. Before that it
// only grows, up to the cap of 10,000 datagrams.
void BBRSender::calculateCongestionWindow(Bytes ackedBytes) {
  if (mode_ == Mode::ProbeRTT) return;
  Bytes target = targetCongestionWindow(congestionWindowGain_);
  if (isAtFullBandwidth_) target += maxAckHeight_.GetBest();
  if (isAtFullBandwidth_) {
    congestionWindow_ = std::min(target, congestionWindow_ + ackedBytes);
  } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
    congestionWindow_ += ackedBytes;
  }
  congestionWindow_ = std::max(congestionWindow_, WindowFloor());
  congestionWindow_ = std::min(congestionWindow_, maxCongestionWindow());
}

// Losses shrink this window, and only Growth adds acknowledged bytes. From 40,000 with 3,000 lost
// and 2,400 acknowledged, Conservation gives 37,000 and Growth 39,400. It stays at or above the
// flight plus the acknowledged bytes, so each delivery lets as much out again.
void BBRSender::calculateRecoveryWindow(Bytes ackedBytes, Bytes lostBytes) {
  if (!InRecovery()) return;
  if (recoveryWindow_ == 0) {
    recoveryWindow_ = bytesInFlight_ + ackedBytes;
  } else {
    recoveryWindow_ = lostBytes > recoveryWindow_ ? maxDatagramSize_ : recoveryWindow_ - lostBytes;
    if (recoveryState_ == RecoveryState::Growth) recoveryWindow_ += ackedBytes;
    recoveryWindow_ = std::max(recoveryWindow_, bytesInFlight_ + ackedBytes);
  }
  recoveryWindow_ = std::max(recoveryWindow_, WindowFloor());
}

// A smaller size is refused and the first such error is kept for Failure.
void BBRSender::SetMaxDatagramSize(platform::quic::ByteCount size) {
  Bytes s = Bytes(size);
  if (s < maxDatagramSize_) {
    if (!failure_) failure_ = DecreasedDatagramSizeError(maxDatagramSize_, s);
    return;
  }
  // Must precede the size update, because WindowFloor uses the old size. A window at the floor
  // moves with it: from 1,200 to 1,452 bytes, 4,800 becomes 5,808.
  if (congestionWindow_ == WindowFloor()) congestionWindow_ = 4 * s;
  maxDatagramSize_ = s;
  pacer_.SetMaxDatagramSize(s);
}

}  // namespace zantor::transport::tuic::congestion
