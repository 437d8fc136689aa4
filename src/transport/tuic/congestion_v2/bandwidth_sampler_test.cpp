#include "transport/tuic/congestion_v2/bandwidth_sampler.h"

#include <gtest/gtest.h>

#include <vector>

namespace zantor::transport::tuic::congestion_v2 {
namespace {

using platform::quic::AckedPacketInfo;
using platform::quic::LostPacketInfo;

constexpr int64_t t0 = 1000 * kSecond;
constexpr int64_t ms = kMillisecond;

CongestionEventSample Ack(BandwidthSampler& s, int64_t at, std::vector<PacketNumber> acked,
                          std::vector<PacketNumber> lost = {}) {
  std::vector<AckedPacketInfo> a;
  for (auto n : acked) a.push_back({n, 1280, {}});
  std::vector<LostPacketInfo> l;
  for (auto n : lost) l.push_back({n, 1280});
  return s.OnCongestionEvent(at, a, l, 0, kInfiniteBandwidth, 1);
}

TEST(BandwidthSampler, DroppedStateGivesNoSampleAndNoTotals) {
  BandwidthSampler s(10);
  for (PacketNumber n = 1; n <= 3; ++n) s.OnPacketSent(t0, n, 1280, (n - 1) * 1280, true);
  s.RemoveObsoletePackets(3);
  BandwidthSample sample = s.OnPacketAcknowledged(t0 + 50 * ms, 1);
  EXPECT_FALSE(sample.stateAtSend.isValid);
  EXPECT_EQ(sample.bandwidth, 0u);
  EXPECT_EQ(s.TotalBytesAcked(), 0);
  EXPECT_EQ(s.TrackedPackets(), 1u);
  // A loss of a tracked packet hands back its state; of another, none.
  EXPECT_TRUE(s.OnPacketLost(3, 1280).isValid);
  EXPECT_FALSE(s.OnPacketLost(1, 1280).isValid);
  // Losses alone: the last lost state that was known.
  CongestionEventSample lossOnly = Ack(s, t0 + 60 * ms, {}, {3});
  EXPECT_TRUE(lossOnly.lastPacketSendState.isValid);
  EXPECT_EQ(lossOnly.sampleRtt, kNoRtt);
}

// A flight sent over 59 ms and acknowledged in a 10 ms burst: the sample is
// the rate it was sent at, not the burst's rate.
TEST(BandwidthSampler, SampleNeverExceedsTheSendRate) {
  BandwidthSampler s(10);
  s.OnPacketSent(t0, 1, 1280, 0, true);
  Ack(s, t0 + 50 * ms, {1});
  std::vector<PacketNumber> burst;
  for (PacketNumber n = 2; n <= 11; ++n) {
    s.OnPacketSent(t0 + 50 * ms + (n - 2) * ms, n, 1280, (n - 1) * 1280, true);
    burst.push_back(n);
  }
  BandwidthSample last{};
  for (auto n : burst) last = s.OnPacketAcknowledged(t0 + 60 * ms, n);
  ASSERT_TRUE(last.stateAtSend.isValid);
  // 12,800 bytes sent over 59 ms (since packet 1 left), in bits per second.
  EXPECT_EQ(last.sendRate, uint64_t{12800} * 1'000'000'000 / (59 * ms) * 8);
  EXPECT_EQ(last.bandwidth, last.sendRate);
  EXPECT_EQ(last.rtt, 60 * ms - 59 * ms);
}

TEST(BandwidthSampler, SameAckTimeAsTheReferenceGivesNoSample) {
  BandwidthSampler s(10);
  s.OnPacketSent(t0, 1, 1280, 0, true);
  CongestionEventSample first = Ack(s, t0 + 50 * ms, {1});
  EXPECT_EQ(first.sampleRtt, 50 * ms);
  EXPECT_GT(first.sampleMaxBandwidth, 0u);
  s.OnPacketSent(t0 + 50 * ms, 2, 1280, 1280, true);
  BandwidthSample second = s.OnPacketAcknowledged(t0 + 50 * ms, 2);
  EXPECT_FALSE(second.stateAtSend.isValid);
  EXPECT_EQ(s.TotalBytesAcked(), 2560);  // still counted
}

TEST(BandwidthSampler, NonAckElicitingPacketsAreNotTracked) {
  BandwidthSampler s(10);
  s.OnPacketSent(t0, 1, 50, 0, false);
  EXPECT_EQ(s.TrackedPackets(), 0u);
  EXPECT_EQ(s.TotalBytesSent(), 0);
}

// A new maximum bandwidth shrinks the kept heights by what it explains, and
// they are filed under the current round: filed at round 0 they would sit
// at the filter's origin and be thrown out by the very next update.
TEST(MaxAckHeightTracker, RefiledHeightsCarryTheCurrentRound) {
  MaxAckHeightTracker t(10);
  t.SetReduceExtraAckedOnBandwidthIncrease(true);
  const Bandwidth oneMBps = 8'000'000;
  EXPECT_EQ(t.Update(oneMBps, false, 20, 10, 5, t0, 1000), 0);  // first epoch
  // 0.5 ms later 10,000 more bytes: 500 expected, 10,500 extra.
  EXPECT_EQ(t.Update(oneMBps, false, 20, 12, 6, t0 + 500'000, 10000), 10500);
  EXPECT_EQ(t.Get(), 10500);
  // The bandwidth doubles: 1,000 of the epoch's 11,000 bytes are explained.
  t.Update(2 * oneMBps, true, 21, 14, 7, t0 + 600'000, 100);
  EXPECT_EQ(t.Get(), 10000);
  EXPECT_EQ(t.Filter().BestTime(), 21u);
  EXPECT_EQ(t.Filter().GetBest().round, 21u);
  // Still within the window two rounds on.
  t.Update(2 * oneMBps, false, 23, 16, 8, t0 + 700'000, 100);
  EXPECT_EQ(t.Get(), 10000);
}

TEST(MaxAckHeightTracker, ThresholdStartsANewEpoch) {
  MaxAckHeightTracker t(10);
  t.SetAckAggregationBandwidthThreshold(2.0);
  const Bandwidth oneMBps = 8'000'000;
  t.Update(oneMBps, false, 1, 1, 1, t0, 1000);
  // 1,500 expected: 2 x 1,500 >= 1,000 epoch bytes, so a new epoch.
  EXPECT_EQ(t.Update(oneMBps, false, 1, 2, 2, t0 + 1'500'000, 5000), 0);
  EXPECT_EQ(t.NumAckAggregationEpochs(), 2u);
}

}  // namespace
}  // namespace zantor::transport::tuic::congestion_v2
