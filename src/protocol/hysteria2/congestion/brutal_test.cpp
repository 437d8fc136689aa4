#include "protocol/hysteria2/congestion/brutal.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/tuic/congestion_v2/test_rtt_stats.h"

namespace zantor::protocol::hysteria2::congestion {
namespace {

using namespace std::chrono_literals;
using transport::tuic::testing::At;
using transport::tuic::testing::TestRTTStats;
using platform::quic::AckedPacketInfo;
using platform::quic::LostPacketInfo;

// One batched event at time t with the given counts.
void Event(BrutalSender& s, runtime::TimePoint t, size_t acked, size_t lost) {
  std::vector<AckedPacketInfo> a(acked);
  std::vector<LostPacketInfo> l(lost);
  s.OnCongestionEventEx(0, t, a, l);
}

TEST(Brutal, Windows) {
  TestRTTStats rtt;
  BrutalSender s(12500000);
  s.SetRTTStatsProvider(&rtt);
  // No sample yet.
  EXPECT_EQ(s.GetCongestionWindow(), 10240u);
  rtt.smoothed = 100ms;
  EXPECT_EQ(s.GetCongestionWindow(), 2500000u);
  EXPECT_TRUE(s.CanSend(2500000));
  EXPECT_FALSE(s.CanSend(2500001));
  // 100 acknowledged, 25 lost: rate 0.8.
  Event(s, At(0s), 100, 25);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  EXPECT_EQ(s.GetCongestionWindow(), 3125000u);
  EXPECT_EQ(s.Bandwidth(), 15625000u);
  // A tiny rate never gives a window below one datagram.
  BrutalSender slow(1);
  slow.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(slow.GetCongestionWindow(), kInitialMaxDatagramSize);
}

TEST(Brutal, AckRateFromTheLastSecondsTrace) {
  struct Step {
    std::chrono::seconds at;
    size_t acked, lost;
    double want;
  } trace[] = {
      {0s, 49, 0, 1.0},   // too few samples
      {1s, 51, 30, 0.8},  // 100 acknowledged, 30 lost: 0.769, clamped
      {7s, 90, 10, 0.9},  // seconds 0 and 1 lie more than 5 s back
      {7s, 0, 0, 0.9},    // the same second's slot adds up
      {12s, 50, 0, 1.0},  // second 12 takes the slot of second 7 over
      {13s, 10, 40, 0.8}, // 60 acknowledged of 100 in seconds 12 and 13
  };
  TestRTTStats rtt;
  BrutalSender s(1000000);
  s.SetRTTStatsProvider(&rtt);
  for (size_t i = 0; i < std::size(trace); ++i) {
    Event(s, At(trace[i].at), trace[i].acked, trace[i].lost);
    EXPECT_NEAR(s.AckRate(), trace[i].want, 1e-9) << "step " << i;
  }
}

TEST(Brutal, SlotOfAnOldSecondIsResetByItsNextSecond) {
  TestRTTStats rtt;
  BrutalSender s(1000000);
  s.SetRTTStatsProvider(&rtt);
  Event(s, At(3s), 0, 100);  // slot 3 (second 1003)
  EXPECT_NEAR(s.AckRate(), 0.8, 1e-9);
  Event(s, At(8s), 100, 0);  // same slot, five seconds on: reset
  EXPECT_NEAR(s.AckRate(), 1.0, 1e-9);
}

TEST(Brutal, PacerBurstAndNextSendTime) {
  BrutalSender s(12500000);
  runtime::TimePoint t0 = At(0s);
  // The first packet may leave at once with the largest burst as budget:
  // 4 ms at 12.5 MB/s is 50,000 bytes.
  EXPECT_EQ(s.TimeUntilSend(0), runtime::TimePoint{});
  EXPECT_TRUE(s.HasPacingBudget(t0));
  EXPECT_EQ(s.Pacer().Budget(t0), 50000u);
  // Spend the burst in one go.
  s.OnPacketSent(t0, 0, 1, 50000, true);
  EXPECT_FALSE(s.HasPacingBudget(t0));
  // 1,252 bytes at 12.5 MB/s take 100,160 ns: below the 1 ms floor.
  EXPECT_EQ(s.TimeUntilSend(0), t0 + 1ms);
  // Budget refills with time, up to the burst.
  EXPECT_EQ(s.Pacer().Budget(t0 + 1ms), 12500u);
  EXPECT_EQ(s.Pacer().Budget(t0 + 1s), 50000u);
  // A slow rate: the delay is the time of one datagram, rounded up.
  BrutalSender slow(1000);
  slow.OnPacketSent(t0, 0, 1, 20000, true);
  EXPECT_EQ(slow.TimeUntilSend(0), t0 + std::chrono::nanoseconds(1252000000));
}

TEST(Brutal, DatagramSizeReachesThePacer) {
  std::vector<std::string> lines;
  BrutalSender dbg(1, true, [&](const std::string& l) { lines.push_back(l); });
  dbg.SetMaxDatagramSize(1400);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[brutal] SetMaxDatagramSize: 1400");
  // Burst: 10 datagrams when the rate is tiny.
  EXPECT_EQ(dbg.Pacer().Budget(At(0s)), 14000u);
}

}  // namespace
}  // namespace zantor::protocol::hysteria2::congestion
