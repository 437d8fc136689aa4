#include <gtest/gtest.h>

#include "platform/quic/newreno.h"
#include "platform/quic/rtt_stats.h"

namespace zantor::platform::quic {
namespace {

using std::chrono::milliseconds;
using T = runtime::TimePoint;
using ns = std::chrono::nanoseconds;

const T kStart = T{} + std::chrono::seconds(1000);

// RFC 9002 section 5.3 worked by hand: first sample, then an ACK delay that
// is subtracted, one that is capped at max_ack_delay, and one that would
// push the sample below the minimum and so is ignored.
TEST(RTTStats, FollowsTheEstimator) {
  RTTStatsImpl s;
  EXPECT_EQ(s.SmoothedRTT(), milliseconds(0));
  EXPECT_EQ(s.PTO(false), kDefaultInitialRTT + 4 * (kDefaultInitialRTT / 2));
  s.SetInitialRTT(milliseconds(100));
  EXPECT_EQ(s.PTO(true), milliseconds(100 + 200 + 25));

  s.UpdateRTT(milliseconds(0), {}, kStart);  // no sample
  EXPECT_FALSE(s.HasSample());
  s.UpdateRTT(milliseconds(80), milliseconds(10), kStart);
  EXPECT_EQ(s.SmoothedRTT(), milliseconds(80));
  EXPECT_EQ(s.MeanDeviation(), milliseconds(40));
  EXPECT_EQ(s.MinRTT(), milliseconds(80));
  s.SetInitialRTT(milliseconds(5));  // too late: ignored
  EXPECT_EQ(s.SmoothedRTT(), milliseconds(80));

  // 120 - 8 = 112: rttvar = (3*40 + 32)/4 = 38, srtt = (7*80 + 112)/8 = 84.
  s.UpdateRTT(milliseconds(120), milliseconds(8), kStart);
  EXPECT_EQ(s.LatestRTT(), milliseconds(120));
  EXPECT_EQ(s.MeanDeviation(), milliseconds(38));
  EXPECT_EQ(s.SmoothedRTT(), milliseconds(84));

  // An ACK delay of 500 ms is capped at 25: 124 - 25 = 99.
  s.UpdateRTT(milliseconds(124), milliseconds(500), kStart);
  EXPECT_EQ(s.SmoothedRTT(), (7 * ns(milliseconds(84)) + ns(milliseconds(99))) / 8);

  // 85 - 20 would fall below min_rtt (80): the delay is not subtracted.
  RTTStatsImpl t;
  t.UpdateRTT(milliseconds(80), {}, kStart);
  t.UpdateRTT(milliseconds(85), milliseconds(20), kStart);
  EXPECT_EQ(t.SmoothedRTT(), (7 * ns(milliseconds(80)) + ns(milliseconds(85))) / 8);
  EXPECT_EQ(t.PTO(false), t.SmoothedRTT() + 4 * t.MeanDeviation());
}

TEST(NewReno, SlowStartAvoidanceAndOneCutPerRecovery) {
  RTTStatsImpl rtt;
  NewReno cc;
  cc.SetRTTStatsProvider(&rtt);
  const ByteCount mds = kInitialMaxDatagramSize;
  EXPECT_EQ(cc.GetCongestionWindow(), 10 * mds);
  EXPECT_TRUE(cc.InSlowStart());

  PacketNumber pn = 0;
  T now = kStart;
  auto sendWindow = [&] {
    ByteCount inFlight = 0;
    PacketNumber first = pn;
    while (cc.CanSend(inFlight)) {
      inFlight += mds;
      cc.OnPacketSent(now, inFlight, pn++, mds, true);
    }
    return std::pair{first, inFlight};
  };

  // A full window acknowledged doubles it (the sender keeps the window
  // full, so each ack finds it in use).
  auto [first, inFlight] = sendWindow();
  for (PacketNumber p = first; p < pn; p++) {
    cc.OnPacketAcked(p, mds, cc.GetCongestionWindow(), now);
  }
  EXPECT_EQ(cc.GetCongestionWindow(), 20 * mds);

  // A loss halves it once; later losses of packets sent before the cut do
  // not cut again, and acks of those packets do not grow it.
  std::tie(first, inFlight) = sendWindow();
  cc.OnCongestionEvent(first, mds, inFlight);
  EXPECT_EQ(cc.GetCongestionWindow(), 10 * mds);
  EXPECT_TRUE(cc.InRecovery());
  EXPECT_FALSE(cc.InSlowStart());
  cc.OnCongestionEvent(first + 3, mds, inFlight);
  EXPECT_EQ(cc.GetCongestionWindow(), 10 * mds);
  cc.OnPacketAcked(first + 1, mds, inFlight, now);
  EXPECT_EQ(cc.GetCongestionWindow(), 10 * mds);

  // A packet sent after the cut ends recovery when acknowledged; in
  // congestion avoidance a whole window of acks adds one datagram.
  std::tie(first, inFlight) = sendWindow();
  ByteCount w = cc.GetCongestionWindow();
  for (PacketNumber p = first; p < pn; p++) {
    cc.OnPacketAcked(p, mds, w, now);
  }
  EXPECT_FALSE(cc.InRecovery());
  EXPECT_EQ(cc.GetCongestionWindow(), w + mds);

  // A new loss after recovery cuts again; persistent congestion falls to
  // the minimum window and slow start.
  std::tie(first, inFlight) = sendWindow();
  cc.OnCongestionEvent(first, mds, inFlight);
  EXPECT_EQ(cc.GetCongestionWindow(), (w + mds) / 2);
  cc.OnRetransmissionTimeout(true);
  EXPECT_EQ(cc.GetCongestionWindow(), 2 * mds);
  EXPECT_TRUE(cc.InSlowStart());
  EXPECT_FALSE(cc.InRecovery());
  for (int i = 0; i < 100; i++) cc.OnCongestionEvent(pn + i, mds, 0);
  EXPECT_EQ(cc.GetCongestionWindow(), 2 * mds);  // never below the minimum
}

TEST(NewReno, AppLimitedSenderDoesNotGrow) {
  NewReno cc;
  ByteCount w = cc.GetCongestionWindow();
  for (PacketNumber p = 0; p < 100; p++) {
    cc.OnPacketSent(kStart, kInitialMaxDatagramSize, p, kInitialMaxDatagramSize, true);
    cc.OnPacketAcked(p, kInitialMaxDatagramSize, kInitialMaxDatagramSize, kStart);
  }
  EXPECT_EQ(cc.GetCongestionWindow(), w);
}

// With a 100 ms RTT and a 12000-byte window the pacer refills at
// 1.25 * 12000 / 0.1 = 150000 B/s: after a burst of ten datagrams the next
// one waits 8 ms.
TEST(NewReno, PacesAfterTheBurst) {
  RTTStatsImpl rtt;
  rtt.UpdateRTT(milliseconds(100), {}, kStart);
  NewReno cc;
  cc.SetRTTStatsProvider(&rtt);
  const ByteCount mds = kInitialMaxDatagramSize;
  EXPECT_EQ(cc.TimeUntilSend(0), T{});
  for (PacketNumber p = 0; p < 10; p++) {
    ASSERT_TRUE(cc.HasPacingBudget(kStart));
    cc.OnPacketSent(kStart, (p + 1) * mds, p, mds, true);
  }
  EXPECT_FALSE(cc.HasPacingBudget(kStart));
  T next = cc.TimeUntilSend(10 * mds);
  EXPECT_EQ(next, kStart + milliseconds(8));
  EXPECT_FALSE(cc.HasPacingBudget(next - milliseconds(1)));
  EXPECT_TRUE(cc.HasPacingBudget(next));
  // Non-retransmittable packets (pure ACKs) do not spend the budget.
  NewReno fresh;
  for (PacketNumber p = 0; p < 50; p++) fresh.OnPacketSent(kStart, 0, p, mds, false);
  EXPECT_TRUE(fresh.HasPacingBudget(kStart));
}

}  // namespace
}  // namespace zantor::platform::quic
