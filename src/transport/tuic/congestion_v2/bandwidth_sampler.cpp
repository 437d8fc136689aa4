/*
 * Turns send and acknowledgement events into bandwidth, RTT and in-flight samples. OnPacketSent
 * stores a snapshot of the running totals under the packet number. OnCongestionEvent settles
 * losses first, then passes each acknowledged packet to OnPacketAcknowledged, which compares its
 * snapshot with the totals now, and ends by feeding the event's bytes to the aggregation tracker.
 * A packet has to be reported as sent first and its snapshot kept until its event is handled,
 * since without one it yields no sample.
 */
#include "transport/tuic/congestion_v2/bandwidth_sampler.h"

#include <algorithm>

namespace zantor::transport::tuic::congestion_v2 {

namespace {

// bytes over a nanosecond interval, in bits per second.
Bandwidth rateOf(Bytes bytes, int64_t interval) {
  uint64_t bytesPerSecond = MulDivU(uint64_t(std::max<Bytes>(bytes, 0)), uint64_t(kSecond), uint64_t(interval));
  // Clamps before multiplying by 8, which could wrap. 12,500 bytes in 10 ms are 1,250,000 bytes
  // per second, returned as 10,000,000. The callers make sure that interval is above 0.
  return bytesPerSecond > kInfiniteBandwidth / 8 ? kInfiniteBandwidth : bytesPerSecond * 8;
}

}  // namespace

// Packets acknowledged at the same time share one point whose byte total is brought up to date;
// only a later time moves the recent point to the older slot. An earlier time rewrites the recent
// point in place.
void RecentAckPoints::Update(int64_t ackTime, Bytes totalBytesAcked) {
  if (ackTime < points_[1].ackTime) {
    points_[1].ackTime = ackTime;
  } else if (ackTime > points_[1].ackTime) {
    points_[0] = points_[1];
    points_[1].ackTime = ackTime;
  }
  points_[1].totalBytesAcked = totalBytesAcked;
}

// ---- MaxAckHeightTracker ----

void MaxAckHeightTracker::startEpoch(int64_t ackTime, Bytes bytesAcked, PacketNumber lastSentPacket) {
  aggregationEpochStartTime_ = ackTime;
  aggregationEpochBytes_ = bytesAcked;
  lastSentPacketNumberBeforeEpoch_ = lastSentPacket;
  ++numAckAggregationEpochs_;
}

Bytes MaxAckHeightTracker::Update(Bandwidth bandwidth, bool isNewMaxBandwidth, uint64_t roundTripCount,
                                  PacketNumber lastSentPacket, PacketNumber lastAckedPacket, int64_t ackTime,
                                  Bytes bytesAcked) {
  if (reduceExtraAckedOnBandwidthIncrease_ && isNewMaxBandwidth) {
    // A higher bandwidth explains part of the aggregation seen before: keep
    // only what it still leaves unexplained. The heights are filed again
    // under the current round; the round they were first seen in would put
    // them at the filter's origin (round 0 for every height), where the next
    // update throws them all away.
    auto kept = maxAckHeightFilter_.Estimates();
    maxAckHeightFilter_.Reset(ExtraAckedEvent{}, 0);
    for (const auto& e : kept) {
      // At 10 Mbit/s, 10 ms explain 12,500 bytes, so an event of 20,000 keeps a height of 7,500
      // and one of 12,000 is dropped.
      Bytes expected = Bytes(MulDivU(bandwidth, uint64_t(std::max<int64_t>(e.sample.timeDelta, 0)), 8 * uint64_t(kSecond)));
      if (e.sample.bytesAcked <= expected) continue;
      ExtraAckedEvent reduced = e.sample;
      reduced.extraAcked = e.sample.bytesAcked - expected;
      reduced.round = roundTripCount;
      maxAckHeightFilter_.Update(reduced, roundTripCount);
    }
  }

  if (aggregationEpochStartTime_ == 0 ||
      (startNewAggregationEpochAfterFullRound_ && lastAckedPacket > lastSentPacketNumberBeforeEpoch_)) {
    startEpoch(ackTime, bytesAcked, lastSentPacket);
    return 0;
  }
  int64_t elapsed = std::max<int64_t>(ackTime - aggregationEpochStartTime_, 0);
  Bytes expected = Bytes(MulDivU(bandwidth, uint64_t(elapsed), 8 * uint64_t(kSecond)));
  // Tests the epoch without the current event. At 10 Mbit/s and threshold 1.0, an epoch opened
  // with 2,500 bytes has 1,250 explained after 1 ms, so it goes on, and another 2,500 bytes give
  // an extra of 3,750. Had the second event come after 2 ms, all 2,500 would be explained and a
  // new epoch would start with it.
  if (Bytes(ackAggregationBandwidthThreshold_ * double(expected)) >= aggregationEpochBytes_) {
    startEpoch(ackTime, bytesAcked, lastSentPacket);
    return 0;
  }
  aggregationEpochBytes_ += bytesAcked;
  Bytes extra = aggregationEpochBytes_ - expected;
  maxAckHeightFilter_.Update(ExtraAckedEvent{extra, aggregationEpochBytes_, elapsed, roundTripCount}, roundTripCount);
  return extra;
}

// ---- BandwidthSampler ----

BandwidthSampler::BandwidthSampler(uint64_t maxHeightTrackerWindowLength)
    : maxAckHeightTracker_(maxHeightTrackerWindowLength) {}

void BandwidthSampler::EnableOverestimateAvoidance() {
  if (overestimateAvoidance_) return;
  overestimateAvoidance_ = true;
  maxAckHeightTracker_.SetAckAggregationBandwidthThreshold(2.0);
}

void BandwidthSampler::OnPacketSent(int64_t sentTime, PacketNumber number, Bytes bytes, Bytes priorInFlight,
                                    bool ackEliciting) {
  lastSentPacket_ = number;
  // Such packets leave only their number behind: they add no bytes and store no snapshot, so
  // acknowledging one gives an empty sample.
  if (!ackEliciting) return;
  totalBytesSent_ += bytes;
  // Sending after quiescence: there is no flight to measure against, so
  // this packet's own send time is the reference.
  if (priorInFlight == 0) {
    lastAckedPacketAckTime_ = sentTime;
    if (overestimateAvoidance_) {
      recentAckPoints_.Clear();
      recentAckPoints_.Update(sentTime, totalBytesAcked_);
      a0Candidates_.Clear();
      a0Candidates_.PushBack(recentAckPoints_.MostRecentPoint());
    }
    // Includes this packet, added above, so its own send rate has no bytes or time to cover and
    // stays infinite; the acknowledgement rate alone decides its sample.
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
    lastAckedPacketSentTime_ = sentTime;
  }
  ConnectionStateOnSentPacket s;
  s.sentTime = sentTime;
  s.size = bytes;
  s.totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket_;
  s.lastAckedPacketSentTime = lastAckedPacketSentTime_;
  s.lastAckedPacketAckTime = lastAckedPacketAckTime_;
  s.sendTimeState =
      SendTimeState{true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_, priorInFlight + bytes};
  connectionStateMap_.Emplace(number, s);
}

SendTimeState BandwidthSampler::OnPacketLost(PacketNumber number, Bytes bytesLost) {
  // Counted even if the packet has no snapshot. A snapshot found stays stored, and the returned
  // state has the totals from sending time, without this loss.
  totalBytesLost_ += bytesLost;
  if (ConnectionStateOnSentPacket* s = connectionStateMap_.GetEntry(number)) {
    SendTimeState st = s->sendTimeState;
    st.isValid = true;
    return st;
  }
  return {};
}

// Picks the latest candidate with no more bytes acknowledged than when the packet left, and
// discards the older ones. With candidates at 0, 5,000, 9,000 and 14,000 and a packet sent at
// 10,000, it takes 9,000 and drops two. If even the first candidate is too high, it is used all
// the same.
bool BandwidthSampler::chooseA0Point(Bytes totalBytesAcked, AckPoint* a0) {
  size_t n = a0Candidates_.Len();
  if (n == 0) return false;
  if (n == 1) {
    *a0 = *a0Candidates_.Front();
    return true;
  }
  for (size_t i = 1; i < n; ++i) {
    const AckPoint* p = a0Candidates_.Offset(i);
    if (p && p->totalBytesAcked > totalBytesAcked) {
      *a0 = *a0Candidates_.Offset(i - 1);
      for (size_t k = 0; k + 1 < i; ++k) a0Candidates_.PopFront();
      return true;
    }
  }
  *a0 = *a0Candidates_.Back();
  for (size_t k = 0; k + 1 < n; ++k) a0Candidates_.PopFront();
  return true;
}

BandwidthSample BandwidthSampler::OnPacketAcknowledged(int64_t ackTime, PacketNumber number) {
  lastAckedPacket_ = number;
  ConnectionStateOnSentPacket* found = connectionStateMap_.GetEntry(number);
  if (!found) return {};
  const ConnectionStateOnSentPacket s = *found;

  totalBytesAcked_ += s.size;
  // From here on this packet is the reference for packets sent later; its own sample uses the
  // reference stored in s.
  totalBytesSentAtLastAckedPacket_ = s.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = s.sentTime;
  lastAckedPacketAckTime_ = ackTime;
  if (overestimateAvoidance_) recentAckPoints_.Update(ackTime, totalBytesAcked_);
  // The phase ends when a packet sent after it was marked is acknowledged, not as soon as sending
  // resumes.
  if (isAppLimited_ && (endOfAppLimitedPhase_ == kInvalidPacketNumber || number > endOfAppLimitedPhase_)) {
    isAppLimited_ = false;
  }
  // There is no reference to measure from; the totals above have been updated all the same.
  if (s.lastAckedPacketSentTime == 0) return {};

  // The rate the flight up to this packet left at; an ACK burst cannot make
  // the sample exceed it.
  Bandwidth sendRate = kInfiniteBandwidth;
  if (s.sentTime > s.lastAckedPacketSentTime) {
    sendRate = rateOf(s.sendTimeState.totalBytesSent - s.totalBytesSentAtLastAckedPacket,
                      s.sentTime - s.lastAckedPacketSentTime);
  }
  AckPoint a0{s.lastAckedPacketAckTime, s.sendTimeState.totalBytesAcked};
  if (overestimateAvoidance_) {
    AckPoint chosen;
    if (chooseA0Point(s.sendTimeState.totalBytesAcked, &chosen)) a0 = chosen;
  }
  // An interval of zero or less cannot give a rate, so the packet counts in the totals but yields
  // no sample.
  if (ackTime <= a0.ackTime) return {};
  Bandwidth ackRate = rateOf(totalBytesAcked_ - a0.totalBytesAcked, ackTime - a0.ackTime);

  BandwidthSample sample;
  sample.bandwidth = std::min(sendRate, ackRate);
  sample.rtt = ackTime - s.sentTime;
  sample.sendRate = sendRate;
  sample.stateAtSend = s.sendTimeState;
  sample.stateAtSend.isValid = true;
  return sample;
}

Bytes BandwidthSampler::onAckEventEnd(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth, uint64_t roundTripCount,
                                      int64_t ackTime) {
  Bytes newlyAcked = totalBytesAcked_ - totalBytesAckedAfterLastAckEvent_;
  // No new bytes, for instance because no packet had a snapshot: the aggregation epoch is left
  // alone.
  if (newlyAcked == 0) return 0;
  totalBytesAckedAfterLastAckEvent_ = totalBytesAcked_;
  Bytes extra = maxAckHeightTracker_.Update(bandwidthEstimate, isNewMaxBandwidth, roundTripCount, lastSentPacket_,
                                            lastAckedPacket_, ackTime, newlyAcked);
  // An event that fits the bandwidth is a good reference for later samples.
  if (overestimateAvoidance_ && extra == 0) a0Candidates_.PushBack(recentAckPoints_.LessRecentPoint());
  return extra;
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(int64_t ackTime,
                                                          std::span<const platform::quic::AckedPacketInfo> acked,
                                                          std::span<const platform::quic::LostPacketInfo> lost,
                                                          Bandwidth maxBandwidth, Bandwidth estBandwidthUpperBound,
                                                          uint64_t roundTripCount) {
  CongestionEventSample result;
  SendTimeState lastLostState;
  PacketNumber lastLostPacket = kInvalidPacketNumber;
  for (const auto& l : lost) {
    SendTimeState st = OnPacketLost(l.packetNumber, Bytes(l.bytesLost));
    if (st.isValid) {
      lastLostState = st;
      lastLostPacket = l.packetNumber;
    }
  }
  // With losses only, the rest of the result keeps its defaults: kNoRtt, no bandwidth and no extra
  // bytes.
  if (acked.empty()) {
    result.lastPacketSendState = lastLostState;
    return result;
  }

  SendTimeState lastAckedState;
  PacketNumber lastAckedPacket = kInvalidPacketNumber;
  Bandwidth maxSendRate = 0;
  for (const auto& a : acked) {
    BandwidthSample sample = OnPacketAcknowledged(ackTime, a.packetNumber);
    if (!sample.stateAtSend.isValid) continue;
    lastAckedState = sample.stateAtSend;
    lastAckedPacket = a.packetNumber;
    if (sample.rtt != 0 && sample.rtt < result.sampleRtt) result.sampleRtt = sample.rtt;
    // The app-limited flag belongs to the sample that set the maximum; a later equal sample does
    // not replace it.
    if (sample.bandwidth > result.sampleMaxBandwidth) {
      result.sampleMaxBandwidth = sample.bandwidth;
      result.sampleIsAppLimited = sample.stateAtSend.isAppLimited;
    }
    if (sample.sendRate != kInfiniteBandwidth) maxSendRate = std::max(maxSendRate, sample.sendRate);
    // Bytes acknowledged while this packet was under way: sent at a total of 100,000 and
    // acknowledged at 150,000, it shows 50,000.
    result.sampleMaxInflight =
        std::max(result.sampleMaxInflight, totalBytesAcked_ - sample.stateAtSend.totalBytesAcked);
  }

  if (!lastLostState.isValid) {
    result.lastPacketSendState = lastAckedState;
  } else if (!lastAckedState.isValid) {
    result.lastPacketSendState = lastLostState;
  } else {
    result.lastPacketSendState = lastAckedPacket >= lastLostPacket ? lastAckedState : lastLostState;
  }

  // Compared with the caller's maximum before bw is raised to the sample; afterwards no sample
  // could exceed it.
  bool isNewMaxBandwidth = result.sampleMaxBandwidth > maxBandwidth;
  Bandwidth bw = std::max(maxBandwidth, result.sampleMaxBandwidth);
  if (limitMaxAckHeightTrackerBySendRate_) bw = std::max(bw, maxSendRate);
  bw = std::min(estBandwidthUpperBound, bw);
  result.extraAcked = onAckEventEnd(bw, isNewMaxBandwidth, roundTripCount, ackTime);
  return result;
}

}  // namespace zantor::transport::tuic::congestion_v2
