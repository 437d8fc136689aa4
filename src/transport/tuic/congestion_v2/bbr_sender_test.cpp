/*
 * Checks the sender's profiles, datagram rescaling, window targets, loss handling before full
 * bandwidth, and pacing. The tests drive the public interface with hand-picked times and sizes, so
 * the expected numbers can be worked out from the gains and limits. One test uses the pacer alone,
 * where its burst size and minimum delay are easier to isolate.
 */
#include "transport/tuic/congestion_v2/bbr_sender.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "transport/tuic/congestion_v2/test_rtt_stats.h"

namespace zantor::transport::tuic::congestion_v2 {
namespace {

using namespace std::chrono_literals;
using platform::quic::AckedPacketInfo;
using platform::quic::LostPacketInfo;
using testing::At;

// The standard row repeats the header's initialisers. The last two rows show that an unknown name
// falls back to them without an error.
TEST(BBRv2, ProfilesTable) {
  struct Row {
    const char* profile;
    double highGain, highCwndGain, drainGain, cwndGain;
    int64_t startupRtts;
    bool drainToTarget, detectOvershooting, aggregationInStartup, overestimateAvoidance;
    uint8_t multiplier;
  } rows[] = {
      {"standard", 2.885, 2.0, 1 / 2.885, 2.0, 3, false, false, false, false, 2},
      {"aggressive", 3.0, 2.25, 1 / 3.0, 2.5, 4, false, false, true, false, 2},
      {"conservative", 2.25, 1.75, 1 / 2.25, 1.75, 2, true, true, false, true, 1},
      {"Aggressive", 2.885, 2.0, 1 / 2.885, 2.0, 3, false, false, false, false, 2},  // exact match only
      {"", 2.885, 2.0, 1 / 2.885, 2.0, 3, false, false, false, false, 2},
  };
  for (const auto& r : rows) {
    BBRSender s(1280, 40960, 20000 * 1280, r.profile);
    // The name is kept as given even when it selects nothing.
    EXPECT_EQ(s.GetProfile(), r.profile);
    EXPECT_DOUBLE_EQ(s.HighGain(), r.highGain) << r.profile;
    EXPECT_DOUBLE_EQ(s.HighCwndGain(), r.highCwndGain) << r.profile;
    EXPECT_DOUBLE_EQ(s.DrainGain(), r.drainGain) << r.profile;
    EXPECT_DOUBLE_EQ(s.CongestionWindowGainConstant(), r.cwndGain) << r.profile;
    EXPECT_EQ(s.NumStartupRtts(), r.startupRtts) << r.profile;
    EXPECT_EQ(s.DrainToTarget(), r.drainToTarget) << r.profile;
    EXPECT_EQ(s.DetectOvershooting(), r.detectOvershooting) << r.profile;
    EXPECT_EQ(s.EnableAckAggregationDuringStartup(), r.aggregationInStartup) << r.profile;
    EXPECT_EQ(s.ExpireAckAggregationInStartup(), r.aggregationInStartup) << r.profile;
    EXPECT_EQ(s.Sampler().IsOverestimateAvoidanceEnabled(), r.overestimateAvoidance) << r.profile;
    EXPECT_EQ(s.BytesLostMultiplier(), r.multiplier) << r.profile;
    // STARTUP with the profile's gains.
    EXPECT_EQ(s.GetMode(), BBRSender::Mode::Startup);
    EXPECT_DOUBLE_EQ(s.PacingGain(), r.highGain);
    EXPECT_DOUBLE_EQ(s.CongestionWindowGain(), r.highCwndGain);
  }
}

TEST(BBRv2, MaxDatagramSizeRescales) {
  BBRSender s(1280, 32 * 1280, 20000 * 1280, "standard");
  // Sizes scale by 1400/1280: 40,960 becomes 44,800. The window follows because it still equals
  // the initial one.
  s.SetMaxDatagramSize(1400);
  EXPECT_EQ(s.GetCongestionWindow(), 44800u);
  EXPECT_EQ(s.InitialCongestionWindow(), 44800);
  EXPECT_EQ(s.MaxCongestionWindow(), 20000 * 1400);
  EXPECT_EQ(s.MinCongestionWindow(), 5600);
  EXPECT_EQ(s.PacerState().MaxDatagramSize(), 1400);

  // Here the window of 5,120 is exactly four datagrams, so it must follow the minimum to 5,808.
  BBRSender atMin(1280, 5120, 20000 * 1280, "standard");
  atMin.SetMaxDatagramSize(1452);
  EXPECT_EQ(atMin.GetCongestionWindow(), 4u * 1452);

  // 1,300 is above the original 1,280 but below the current 1,400, and the current size is what
  // counts. The rejected call must leave every size as it was.
  s.SetMaxDatagramSize(1300);
  ASSERT_TRUE(s.Failure());
  EXPECT_EQ(s.Failure().Text(), "congestion BUG: decreased max datagram size from 1400 to 1300");
  EXPECT_EQ(s.MaxDatagramSize(), 1400);
  EXPECT_EQ(s.GetCongestionWindow(), 44800u);
}

TEST(BBRv2, TargetWindowBeforeAnySample) {
  BBRSender s(1280, 40960, 20000 * 1280, "standard");
  EXPECT_EQ(s.TargetCongestionWindow(1), 40960);
  // 40,960 x 2.885 = 118,169.6, with the fraction cut off.
  EXPECT_EQ(s.TargetCongestionWindow(2.885), 118169);
  // One datagram lies below the four-datagram floor, so the floor is returned.
  BBRSender tiny(1280, 1280, 20000 * 1280, "standard");
  EXPECT_EQ(tiny.TargetCongestionWindow(1), 4 * 1280);
}

TEST(BBRv2, LossesBeforeFullBandwidthNeverEnterRecovery) {
  BBRSender s(1280, 40960, 20000 * 1280, "standard");
  // The bytes in flight include the packet being sent, as the sender expects for ack-eliciting
  // packets.
  for (PacketNumber n = 1; n <= 20; ++n) s.OnPacketSent(At(0ms), uint64_t(n * 1280), n, 1280, true);
  std::vector<AckedPacketInfo> acked{{1, 1280, {}}, {2, 1280, {}}};
  std::vector<LostPacketInfo> lost{{3, 1280}, {4, 1280}};
  s.OnCongestionEventEx(20 * 1280, At(50ms), acked, lost);
  EXPECT_FALSE(s.IsAtFullBandwidth());
  EXPECT_FALSE(s.InRecovery());
  // The window grows by the two acknowledged packets, since fewer bytes than the initial window
  // have been acknowledged so far; the two losses take nothing from it.
  EXPECT_EQ(s.GetCongestionWindow(), 40960u + 2560);
  EXPECT_FALSE(s.Failure());
}

TEST(BBRv2, PacerFloorRateAndMinimumDelay) {
  // A 10 s minimum RTT and a one-packet window pace at 1,477 B/s; the pacer
  // takes 65,536 B/s.
  testing::TestRTTStats rtt;
  rtt.minRtt = 10s;
  BBRSender s(1280, 1280, 20000 * 1280, "standard");
  s.SetRTTStatsProvider(&rtt);
  // PacingRate() is in bits and the pacer's floor in bytes, hence the division. This guards the
  // premise that the floor is what applies below.
  ASSERT_LT(s.PacingRate() / 8, 65536u);
  // Ten packets of 1,280 bytes use up the 12,800-byte first burst exactly. All leave at the same
  // instant, so nothing is refilled in between.
  for (PacketNumber n = 1; n <= 10; ++n) {
    ASSERT_TRUE(s.HasPacingBudget(At(0ms)));
    s.OnPacketSent(At(0ms), uint64_t(n * 1280), n, 1280, true);
  }
  EXPECT_FALSE(s.HasPacingBudget(At(0ms)));
  EXPECT_EQ(s.TimeUntilSend(0), At(19531250ns));  // 1,280 bytes at 65,536 B/s, rounded up
}

TEST(Pacer, BurstMinimumDelayAndOverflow) {
  Pacer p;
  EXPECT_EQ(p.BudgetAtLastSent(), 12800);
  const uint64_t rate = 10'000'000;  // 40,000 bytes per 4 ms
  EXPECT_EQ(p.MaxBurstSize(rate), 40000);
  // At this rate 4 ms is worth only about 262 bytes, so the fixed minimum burst of 12,800 applies.
  EXPECT_EQ(p.MaxBurstSize(65536), 12800);
  // All sends share one timestamp, so the budget falls without refilling and the delay below
  // starts from zero.
  for (int i = 0; i < 40; ++i) p.SentPacket(kSecond, 1000, rate);  // drains the first burst
  EXPECT_EQ(p.BudgetAtLastSent(), 0);
  // 1,280 bytes at 10 MB/s is 128 us: at least 1 ms.
  EXPECT_EQ(p.TimeUntilSend(rate), kSecond + kMillisecond);
  // An idle hour at 2^62 B/s overflows the sum: a full burst.
  uint64_t huge = uint64_t(1) << 62;
  EXPECT_EQ(p.Budget(kSecond + 3600 * kSecond, huge), p.MaxBurstSize(huge));
}

// Goes through every input the random draw can give, so the result does not depend on a seed.
// Phase 1, with gain 0.75, must be missing and the other seven must all be reachable.
TEST(BBRv2, FirstProbeBWPhaseIsNeverTheDrainingOne) {
  std::set<int> seen;
  for (uint64_t r = 0; r < 10000; ++r) seen.insert(BBRSender::FirstProbeBWPhase(r));
  EXPECT_EQ(seen, (std::set<int>{0, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace zantor::transport::tuic::congestion_v2
