#include "transport/hysteria/congestion/brutal.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/tuic/congestion_v2/test_rtt_stats.h"

namespace zantor::transport::hysteria::congestion {
namespace {

using namespace std::chrono_literals;
using transport::tuic::testing::At;
using transport::tuic::testing::TestRTTStats;

void hy1Event(BrutalSender& s, runtime::TimePoint t, size_t acked, size_t lost) {
  std::vector<platform::quic::AckedPacketInfo> a(acked);
  std::vector<platform::quic::LostPacketInfo> l(lost);
  s.OnCongestionEventEx(0, t, a, l);
}

TEST(HysteriaBrutal, Windows) {
  TestRTTStats rtt;
  BrutalSender s(12500000);
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.GetCongestionWindow(), 10240u);  // no sample yet
  rtt.latest = rtt.smoothed = 100ms;
  EXPECT_EQ(s.GetCongestionWindow(), 1875000u);
  // The window is a strict bound.
  EXPECT_TRUE(s.CanSend(1874999));
  EXPECT_FALSE(s.CanSend(1875000));
  // The larger of the latest and the smoothed round trip.
  rtt.latest = 80ms;
  rtt.smoothed = 120ms;
  EXPECT_EQ(s.GetCongestionWindow(), 2250000u);
  rtt.latest = 120ms;
  rtt.smoothed = 80ms;
  EXPECT_EQ(s.GetCongestionWindow(), 2250000u);
  // 60 acknowledged of 100: the rate is clamped to 0.8.
  rtt.latest = rtt.smoothed = 100ms;
  hy1Event(s, At(0s), 60, 40);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  EXPECT_EQ(s.GetCongestionWindow(), 2343750u);
  EXPECT_EQ(s.Bandwidth(), 15625000u);
}

TEST(HysteriaBrutal, AckRateTrace) {
  struct Step {
    std::chrono::seconds at;
    size_t acked, lost;
    double want;
  } trace[] = {
      {0s, 40, 5, 1.0},    // 45 samples: too few
      {20s, 90, 10, 0.9},  // second 0 is long gone
      {21s, 0, 0, 0.9},
      {26s, 30, 20, 0.8},  // 0.6 clamped: second 21 overwritten, 20 is 6 s back
  };
  TestRTTStats rtt;
  BrutalSender s(1000000);
  s.SetRTTStatsProvider(&rtt);
  for (size_t i = 0; i < std::size(trace); ++i) {
    hy1Event(s, At(trace[i].at), trace[i].acked, trace[i].lost);
    EXPECT_NEAR(s.AckRate(), trace[i].want, 1e-9) << "step " << i;
  }
}

TEST(HysteriaBrutal, PacerBurstsAndNextSendTime) {
  runtime::TimePoint t0 = At(0s);
  // 2 ms at 12.5 MB/s, and ten datagrams at 1 MB/s.
  EXPECT_EQ(BrutalSender(12500000).Pacer().Budget(t0), 25000u);
  EXPECT_EQ(BrutalSender(1000000).Pacer().Budget(t0), 12520u);
  // With no budget left the next send is one datagram's time away, never
  // sooner than 1 ms.
  for (uint64_t bw : {1252000u, 12520000u}) {
    BrutalSender s(bw);
    s.OnPacketSent(t0, 0, 1, 1 << 20, true);
    EXPECT_FALSE(s.HasPacingBudget(t0)) << bw;
    EXPECT_EQ(s.TimeUntilSend(0), t0 + 1ms) << bw;
  }
  BrutalSender slow(1000);
  slow.OnPacketSent(t0, 0, 1, 20000, true);
  EXPECT_EQ(slow.TimeUntilSend(0), t0 + std::chrono::nanoseconds(1252000000));
  // A fresh pacer sends at once.
  EXPECT_EQ(BrutalSender(1000).TimeUntilSend(0), runtime::TimePoint{});
}

}  // namespace
}  // namespace zantor::transport::hysteria::congestion
