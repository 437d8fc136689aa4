// Delivery-rate sampling for the BBR sender with profiles. For every packet
// the sampler remembers what was known when it left (bytes sent, acked and
// lost so far, the last acknowledged packet); an acknowledgement then yields
// the rate at which that flight was sent and the rate at which it was
// acknowledged, and the smaller is the delivery-rate sample. It also tracks
// acknowledgement aggregation (bytes acknowledged beyond what the estimated
// bandwidth explains), which the sender adds to its window so bursty ACKs
// do not starve it; and, when asked, it measures from an older ack point to
// avoid overestimating the rate after an ACK burst.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

#include "platform/quic/congestion.h"
#include "transport/tuic/congestion_v2/packet_number_queue.h"
#include "transport/tuic/congestion_v2/ring_buffer.h"
#include "transport/tuic/congestion_v2/units.h"
#include "transport/tuic/congestion_v2/windowed_filter.h"

namespace zantor::transport::tuic::congestion_v2 {

// The largest int64_t, so the first RTT sample wins the minimum; test for it before using the
// value as a time.
inline constexpr int64_t kNoRtt = std::numeric_limits<int64_t>::max();

// Totals at the moment a packet left, with that packet already counted in totalBytesSent and
// bytesInFlight. A default object has isValid false and stands for no sample.
struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  Bytes totalBytesSent = 0;
  Bytes totalBytesAcked = 0;
  Bytes totalBytesLost = 0;
  Bytes bytesInFlight = 0;
};

// Besides its own state, a packet carries the reference it is measured against: send time,
// acknowledgement time and sent-byte total of the last acknowledged packet, or of the packet that
// restarted sending with nothing in flight. A lastAckedPacketSentTime of 0 means there is none.
struct ConnectionStateOnSentPacket {
  int64_t sentTime = 0;
  Bytes size = 0;
  Bytes totalBytesSentAtLastAckedPacket = 0;
  int64_t lastAckedPacketSentTime = 0;
  int64_t lastAckedPacketAckTime = 0;
  SendTimeState sendTimeState;
};

struct AckPoint {
  int64_t ackTime = 0;
  Bytes totalBytesAcked = 0;
};

// The two most recent ack points, the less recent first.
class RecentAckPoints {
 public:
  void Update(int64_t ackTime, Bytes totalBytesAcked);
  void Clear() { points_[0] = points_[1] = AckPoint{}; }
  const AckPoint& MostRecentPoint() const { return points_[1]; }
  // A zero byte total in the older slot is read as no earlier point, as after Clear and one
  // Update; the recent point then stands in.
  const AckPoint& LessRecentPoint() const { return points_[0].totalBytesAcked != 0 ? points_[0] : points_[1]; }

 private:
  AckPoint points_[2];
};

// One height with what is needed to recompute it: bytesAcked were acknowledged in timeDelta
// nanoseconds, and extraAcked is the part the bandwidth estimate did not explain.
struct ExtraAckedEvent {
  Bytes extraAcked = 0;
  Bytes bytesAcked = 0;
  int64_t timeDelta = 0;
  uint64_t round = 0;
};

struct ExtraAckedOrder {
  // Uses >=, so two equal heights each rank at least as high as the other; this is not a strict
  // order and does not suit std::sort.
  bool operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const { return a.extraAcked >= b.extraAcked; }
  static bool IsZero(const ExtraAckedEvent& e) { return e.extraAcked == 0; }
  static bool Equal(const ExtraAckedEvent& a, const ExtraAckedEvent& b) { return a.extraAcked == b.extraAcked; }
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  int64_t rtt = 0;
  // Stays infinite when no send interval could be measured.
  Bandwidth sendRate = kInfiniteBandwidth;
  SendTimeState stateAtSend;
};

// Combined result of one event; the highest bandwidth, lowest RTT and largest in-flight figure may
// come from different packets.
struct CongestionEventSample {
  Bandwidth sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  int64_t sampleRtt = kNoRtt;
  Bytes sampleMaxInflight = 0;
  SendTimeState lastPacketSendState;
  Bytes extraAcked = 0;
};

// Measures in epochs how far acknowledged bytes run ahead of the bandwidth estimate. Update
// extends the epoch while they do and files the excess in a filter windowed by rounds, or else
// opens a new epoch; Get reads the filter's best height.
class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(uint64_t windowRounds) : maxAckHeightFilter_(windowRounds) {}

  Bytes Get() const { return maxAckHeightFilter_.GetBest().extraAcked; }
  Bytes Update(Bandwidth bandwidth, bool isNewMaxBandwidth, uint64_t roundTripCount, PacketNumber lastSentPacket,
               PacketNumber lastAckedPacket, int64_t ackTime, Bytes bytesAcked);
  void Reset(Bytes newHeight, uint64_t round) { maxAckHeightFilter_.Reset(ExtraAckedEvent{newHeight, 0, 0, round}, round); }
  void SetAckAggregationBandwidthThreshold(double t) { ackAggregationBandwidthThreshold_ = t; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool on) { reduceExtraAckedOnBandwidthIncrease_ = on; }
  uint64_t NumAckAggregationEpochs() const { return numAckAggregationEpochs_; }
  const auto& Filter() const { return maxAckHeightFilter_; }

 private:
  void startEpoch(int64_t ackTime, Bytes bytesAcked, PacketNumber lastSentPacket);

  WindowedFilter<ExtraAckedEvent, uint64_t, ExtraAckedOrder> maxAckHeightFilter_;
  // 0 means no epoch has begun, so the next Update opens one.
  int64_t aggregationEpochStartTime_ = 0;
  Bytes aggregationEpochBytes_ = 0;
  PacketNumber lastSentPacketNumberBeforeEpoch_ = kInvalidPacketNumber;
  uint64_t numAckAggregationEpochs_ = 0;
  double ackAggregationBandwidthThreshold_ = 1.0;
  bool startNewAggregationEpochAfterFullRound_ = false;
  bool reduceExtraAckedOnBandwidthIncrease_ = false;
};

class BandwidthSampler {
 public:
  explicit BandwidthSampler(uint64_t maxHeightTrackerWindowLength);

  // priorInFlight: bytes in flight before this packet.
  void OnPacketSent(int64_t sentTime, PacketNumber number, Bytes bytes, Bytes priorInFlight, bool ackEliciting);
  CongestionEventSample OnCongestionEvent(int64_t ackTime, std::span<const platform::quic::AckedPacketInfo> acked,
                                          std::span<const platform::quic::LostPacketInfo> lost,
                                          Bandwidth maxBandwidth, Bandwidth estBandwidthUpperBound,
                                          uint64_t roundTripCount);
  SendTimeState OnPacketLost(PacketNumber number, Bytes bytesLost);
  void OnAppLimited() {
    isAppLimited_ = true;
    // With nothing sent yet this is kInvalidPacketNumber, and the next acknowledgement of a known
    // packet then ends the phase.
    endOfAppLimitedPhase_ = lastSentPacket_;
  }
  // Neither acknowledgement nor loss removes a snapshot, so the owner has to call this to let go
  // of old ones.
  void RemoveObsoletePackets(PacketNumber leastUnacked) { connectionStateMap_.RemoveUpTo(leastUnacked); }

  void EnableOverestimateAvoidance();
  bool IsOverestimateAvoidanceEnabled() const { return overestimateAvoidance_; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool on) { maxAckHeightTracker_.SetReduceExtraAckedOnBandwidthIncrease(on); }
  void ResetMaxAckHeightTracker(Bytes newHeight, uint64_t round) { maxAckHeightTracker_.Reset(newHeight, round); }
  Bytes MaxAckHeight() const { return maxAckHeightTracker_.Get(); }

  Bytes TotalBytesSent() const { return totalBytesSent_; }
  Bytes TotalBytesAcked() const { return totalBytesAcked_; }
  Bytes TotalBytesLost() const { return totalBytesLost_; }
  bool IsAppLimited() const { return isAppLimited_; }
  size_t TrackedPackets() const { return connectionStateMap_.NumberOfPresentEntries(); }
  bool Misused() const { return connectionStateMap_.Misused() || a0Candidates_.Misused(); }
  const MaxAckHeightTracker& HeightTracker() const { return maxAckHeightTracker_; }

  BandwidthSample OnPacketAcknowledged(int64_t ackTime, PacketNumber number);

 private:
  bool chooseA0Point(Bytes totalBytesAcked, AckPoint* a0);
  Bytes onAckEventEnd(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth, uint64_t roundTripCount, int64_t ackTime);

  Bytes totalBytesSent_ = 0;
  Bytes totalBytesAcked_ = 0;
  Bytes totalBytesLost_ = 0;
  Bytes totalBytesNeutered_ = 0;
  // This and the next two fields are the reference that OnPacketSent copies into each snapshot;
  // they change on acknowledgement and when sending starts with nothing in flight.
  Bytes totalBytesSentAtLastAckedPacket_ = 0;
  int64_t lastAckedPacketSentTime_ = 0;
  int64_t lastAckedPacketAckTime_ = 0;
  PacketNumber lastSentPacket_ = kInvalidPacketNumber;
  PacketNumber lastAckedPacket_ = kInvalidPacketNumber;
  bool isAppLimited_ = false;
  PacketNumber endOfAppLimitedPhase_ = kInvalidPacketNumber;
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket> connectionStateMap_{256};
  RecentAckPoints recentAckPoints_;
  // Filled only with overestimateAvoidance_ on; chooseA0Point relies on byte totals that do not
  // fall from front to back.
  RingBuffer<AckPoint> a0Candidates_{256};
  MaxAckHeightTracker maxAckHeightTracker_;
  // Total at the end of the previous event; its distance from totalBytesAcked_ gives the newly
  // acknowledged bytes.
  Bytes totalBytesAckedAfterLastAckEvent_ = 0;
  bool overestimateAvoidance_ = false;
  bool limitMaxAckHeightTrackerBySendRate_ = false;
};

}  // namespace zantor::transport::tuic::congestion_v2
