#include "transport/tuic/congestion/cubic_sender.h"

#include <gtest/gtest.h>

#include "transport/tuic/congestion_v2/test_rtt_stats.h"

namespace zantor::transport::tuic::congestion {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::TestRTTStats;

// Sends packets 1..n at t, each of size bytes, counting bytes in flight.
struct Flight {
  PacketNumber next = 1;
  Bytes inFlight = 0;
  void Send(platform::quic::SendAlgorithm& s, int n, Bytes size, runtime::TimePoint t) {
    for (int i = 0; i < n; ++i) {
      inFlight += size;
      s.OnPacketSent(t, platform::quic::ByteCount(inFlight), next++, platform::quic::ByteCount(size), true);
    }
  }
};

TEST(Cubic, FixedPointConstants) {
  EXPECT_EQ(Cubic::kCubeFactor, 2095105u);
  Cubic c;
  EXPECT_FLOAT_EQ(c.Beta(), 0.7f);
  EXPECT_FLOAT_EQ(c.BetaLastMax(), 0.85f);
  EXPECT_NEAR(c.Alpha(), 0.5294, 1e-4);
}

// The curve after a cut from 100,000 to 70,000, step by step. Expected values
// are worked out by hand from the fixed-point form: K = cbrt(30,000 x
// 2,095,105) = 3,975 units of 1/1,024 s; delta(off) = 410 x off^3 x 1,280 >> 40.
TEST(Cubic, CurveReplay) {
  Cubic c;
  ASSERT_EQ(c.CongestionWindowAfterPacketLoss(100000), 70000);
  ASSERT_EQ(c.LastMaxCongestionWindow(), 100000);
  const int64_t t0 = 5 * kSecond;
  struct Step {
    int64_t at;  // ns after t0
    Bytes window;
    Bytes expected;
  } steps[] = {
      {0, 70000, 70022},               // origin - delta(3,975) = 100,000 - 29,978
      {kSecond, 70022, 70662},         // the curve says 87,735; capped at W + acked/2
      {4882 * kMillisecond, 100000, 100512},  // past the plateau: origin + delta(1,024)
  };
  for (const auto& s : steps) {
    EXPECT_EQ(c.CongestionWindowAfterAck(1280, s.window, 0, t0 + s.at), s.expected) << s.at;
  }
  EXPECT_EQ(c.TimeToOriginPoint(), 3975u);
  EXPECT_EQ(c.OriginPointCongestionWindow(), 100000);
}

TEST(CubicSender, LossCutsTable) {
  struct Case {
    bool reno;
    Bytes lastMaxBefore;
    Bytes window, lastMax;
  } cases[] = {
      {false, 0, 70000, 100000},
      {false, 101280, 70000, 100000},  // not above W + 1,280
      {false, 101281, 70000, 85000},   // a second flow is likely: leave it room
      {true, 0, 70000, 0},
  };
  for (const auto& c : cases) {
    CubicSender s(1000, c.reno, 100);
    s.CubicCurveForTest().SetLastMaxCongestionWindow(c.lastMaxBefore);
    Flight f;
    f.Send(s, 5, 1000, At(0ms));
    s.OnCongestionEvent(3, 1000, 5000);
    EXPECT_EQ(s.GetCongestionWindow(), uint64_t(c.window)) << c.reno << " " << c.lastMaxBefore;
    EXPECT_EQ(s.SlowStartThreshold(), c.window);
    EXPECT_EQ(s.CubicCurve().LastMaxCongestionWindow(), c.reno ? c.lastMaxBefore : c.lastMax);
    EXPECT_FALSE(s.InSlowStart());
    // Packets sent before the cut belong to the same event.
    s.OnCongestionEvent(5, 1000, 4000);
    EXPECT_EQ(s.GetCongestionWindow(), uint64_t(c.window));
    // One sent after it starts a new one.
    f.Send(s, 1, 1000, At(1ms));
    s.OnCongestionEvent(6, 1000, 4000);
    EXPECT_LT(s.GetCongestionWindow(), uint64_t(c.window));
  }
}

TEST(CubicSender, WindowFloorIsTwoDatagramsAfterACut) {
  CubicSender s(1280, false, 2);
  Flight f;
  f.Send(s, 1, 1280, At(0ms));
  s.OnCongestionEvent(1, 1280, 1280);
  EXPECT_EQ(s.GetCongestionWindow(), 2560u);  // 1,792 raised to 2 datagrams
}

TEST(CubicSender, SlowStartGrowsOneDatagramPerAckWhenWindowLimited) {
  TestRTTStats rtt;
  rtt.Sample(50ms);
  for (Bytes ackSize : {Bytes(100), Bytes(1280)}) {
    CubicSender s(1280, false);
    s.SetRTTStatsProvider(&rtt);
    Flight f;
    f.Send(s, 32, 1280, At(0ms));
    Bytes w0 = Bytes(s.GetCongestionWindow());
    for (int i = 1; i <= 10; ++i) s.OnPacketAcked(i, uint64_t(ackSize), uint64_t(w0), At(50ms));
    EXPECT_EQ(Bytes(s.GetCongestionWindow()), w0 + 10 * 1280) << ackSize;
  }
}

TEST(CubicSender, ApplicationLimitedDoesNotGrowAndRestartsEpoch) {
  TestRTTStats rtt;
  rtt.Sample(50ms);
  CubicSender s(1000, false, 100);
  s.SetRTTStatsProvider(&rtt);
  Flight f;
  f.Send(s, 2, 1000, At(0ms));
  s.OnCongestionEvent(1, 1000, 2000);  // leave slow start: 70,000
  f.Send(s, 100, 1000, At(1ms));
  s.OnPacketAcked(3, 1000, 70000, At(60ms));  // window-limited: an epoch starts
  ASSERT_NE(s.CubicCurve().Epoch(), 0);
  Bytes w = Bytes(s.GetCongestionWindow());
  s.OnPacketAcked(4, 1000, 10000, At(70ms));  // 10,000 in flight: plenty of room
  EXPECT_EQ(Bytes(s.GetCongestionWindow()), w);
  EXPECT_EQ(s.CubicCurve().Epoch(), 0);
}

TEST(CubicSender, RenoAddsOneDatagramPerWindowOfAcks) {
  CubicSender s(1000, true, 10);
  Flight f;
  f.Send(s, 2, 1000, At(0ms));
  s.OnCongestionEvent(1, 1000, 2000);  // 7,000: seven acks per increase
  f.Send(s, 10, 1000, At(1ms));
  for (int i = 3; i <= 8; ++i) s.OnPacketAcked(i, 1000, 7000, At(50ms));
  EXPECT_EQ(s.GetCongestionWindow(), 7000u);
  s.OnPacketAcked(9, 1000, 7000, At(50ms));
  EXPECT_EQ(s.GetCongestionWindow(), 8000u);
}

TEST(CubicSender, NeverGrowsBeyond20000Datagrams) {
  CubicSender s(1200, false, 20000);
  Flight f;
  f.Send(s, 3, 1200, At(0ms));
  s.OnPacketAcked(1, 1200, 20000 * 1200, At(10ms));
  EXPECT_EQ(s.GetCongestionWindow(), 20000u * 1200);
}

TEST(CubicSender, HybridSlowStartNeedsSixteenDatagrams) {
  // Eight samples 20 ms above a 40 ms minimum (threshold 5 ms) find the
  // exit; it is only taken with a window of 16 datagrams or more.
  for (Bytes packets : {Bytes(15), Bytes(16)}) {
    TestRTTStats rtt;
    rtt.minRtt = 40ms;
    rtt.smoothed = 60ms;
    rtt.latest = 60ms;
    CubicSender s(1280, false, packets);
    s.SetRTTStatsProvider(&rtt);
    Flight f;
    f.Send(s, 4, 1280, At(0ms));
    for (int i = 0; i < 8; ++i) s.MaybeExitSlowStart();
    EXPECT_EQ(s.InSlowStart(), packets < 16) << packets;
  }
}

TEST(CubicSender, PacerBurstThenWait) {
  TestRTTStats rtt;
  rtt.smoothed = 100ms;
  CubicSender s(1252, false);
  s.SetRTTStatsProvider(&rtt);
  // 32 x 1,252 bytes per 100 ms, x 1.25: 500,800 B/s; a burst of 2 ms is
  // below ten datagrams, so the burst is ten datagrams.
  ASSERT_EQ(s.BandwidthEstimate(), 32u * 1252 * 8 * 10);
  Flight f;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(s.HasPacingBudget(At(0ms))) << i;
    f.Send(s, 1, 1252, At(0ms));
  }
  EXPECT_FALSE(s.HasPacingBudget(At(0ms)));
  // 1,252 bytes at 500,800 B/s: 2.5 ms.
  EXPECT_EQ(s.TimeUntilSend(0), At(2500us));
  EXPECT_TRUE(s.HasPacingBudget(At(2500us)));
  // A small deficit still waits at least 1 ms.
  f.Send(s, 1, 1000, At(2500us));  // 252 left
  f.Send(s, 1, 1252, At(4500us));  // 252 + 1,001 - 1,252 = 1
  EXPECT_EQ(s.TimeUntilSend(0), At(4500us + 2498004ns));  // ceil(1,251e9 / 500,800)
}

TEST(Pacer, MinimumDelayAndOverflow) {
  Pacer p(1'000'000'000);  // 1 GB/s: a datagram's worth takes about 1 us
  for (int i = 0; i < 2000; ++i) p.SentPacket(kSecond, 1252, 1'000'000'000);
  EXPECT_EQ(p.TimeUntilSend(1'000'000'000), kSecond + kMillisecond);
  // A rate and idle time whose product exceeds 64 bits fills the bucket to
  // the burst, not to a wrapped value.
  uint64_t huge = uint64_t(1) << 60;
  EXPECT_EQ(p.Budget(kSecond + 3600 * kSecond, huge), p.MaxBurstSize(huge));
  // No estimate yet: ten datagrams, and nothing is held back.
  Pacer q(Pacer::kUnlimitedRate);
  EXPECT_EQ(q.Budget(kSecond, Pacer::kUnlimitedRate), 12520);
  for (int i = 0; i < 50; ++i) q.SentPacket(kSecond, 1252, Pacer::kUnlimitedRate);
  EXPECT_EQ(q.TimeUntilSend(Pacer::kUnlimitedRate), 0);
}

TEST(CubicSender, BandwidthUnlimitedWithoutSmoothedRTT) {
  CubicSender s(1280, false);
  EXPECT_EQ(s.BandwidthEstimate(), kInfiniteBandwidth);
  TestRTTStats rtt;
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.BandwidthEstimate(), kInfiniteBandwidth);
}

TEST(CubicSender, MaxDatagramSize) {
  CubicSender s(1280, false, 2);
  s.SetMaxDatagramSize(1400);
  EXPECT_EQ(s.GetCongestionWindow(), 2800u);  // the floor follows the size
  EXPECT_EQ(s.PacerState().MaxDatagramSize(), 1400);
  // A shrinking size is the transport's bug: latched, the state unchanged,
  // the process alive.
  s.SetMaxDatagramSize(1300);
  ASSERT_TRUE(s.Failure());
  EXPECT_EQ(s.Failure().Text(), "congestion BUG: decreased max datagram size from 1400 to 1300");
  EXPECT_EQ(s.MaxDatagramSize(), 1400);
  EXPECT_EQ(s.GetCongestionWindow(), 2800u);
  // A window off the floor keeps its bytes.
  CubicSender t(1280, false);
  t.SetMaxDatagramSize(1400);
  EXPECT_EQ(t.GetCongestionWindow(), 32u * 1280);
  EXPECT_FALSE(t.Failure());
}

}  // namespace
}  // namespace zantor::transport::tuic::congestion
