#include <gtest/gtest.h>

#include <cmath>

#include "protocol/mieru/common/clock.h"
#include "protocol/mieru/common/panic.h"
#include "protocol/mieru/congestion/cubic.h"
#include "protocol/mieru/congestion/rtt.h"
#include "runtime/clock.h"

namespace zantor::protocol::mieru::congestion {
namespace {

using namespace std::chrono_literals;

// The window after a scripted run of acknowledgements and losses.
TEST(Cubic, WindowVectors) {
  struct Case {
    const char* name;
    int acksBefore;  // acknowledgements from a new window of 16
    bool loss;
    uint32_t want;
  } cases[] = {
      {"new", 0, false, 16},
      {"10 acks in slow start", 10, false, 26},
      {"5000 acks stop at the maximum", 5000, false, 4096},
      {"loss at 100", 84, true, 70},
      {"loss at 20 clamps at the minimum", 4, true, 16},
  };
  for (const auto& c : cases) {
    CubicSendAlgorithm a(16, 4096);
    for (int i = 0; i < c.acksBefore; i++) a.OnAck();
    uint32_t got = c.loss ? a.OnLoss() : a.CongestionWindowSize();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(a.CongestionWindowSize(), c.want) << c.name;
  }
}

TEST(Cubic, CurveAfterLossReturnsToWMaxAfterK) {
  runtime::ManualClock clock;
  common::ScopedWallSource wall(common::FollowRuntimeClock(common::FromUnixMilli(1'700'000'000'000)));
  EXPECT_NEAR(CubicK(100), 4.2172, 1e-3);

  CubicSendAlgorithm a(16, 4096);
  for (int i = 0; i < 84; i++) a.OnAck();
  ASSERT_EQ(a.OnLoss(), 70u);
  EXPECT_EQ(a.WindowSizeBeforeLastReduction(), 100u);
  EXPECT_EQ(a.Mode(), cubicOperationMode::congestionAvoidance);
  // Right after the loss the curve sits at 0.7 x W_max.
  EXPECT_NEAR(a.OnAck(), 70u, 1);
  // Half way to K it has climbed, but not past W_max.
  clock.Advance(2100ms);
  const uint32_t mid = a.OnAck();
  EXPECT_GT(mid, 90u);
  EXPECT_LT(mid, 100u);
  // At K it is back at W_max; 16 acknowledgements since the loss add one.
  clock.Advance(2118ms);
  for (int i = 0; i < 13; i++) a.OnAck();
  EXPECT_EQ(a.OnAck(), 101u);
  // Beyond K it grows faster than linearly.
  clock.Advance(3s);
  EXPECT_GT(a.OnAck(), 110u);
}

TEST(Cubic, TimeoutForgetsWMaxAndRestartsSlowStart) {
  CubicSendAlgorithm a(16, 4096);
  for (int i = 0; i < 100; i++) a.OnAck();
  a.OnLoss();
  EXPECT_EQ(a.OnTimeout(), 16u);
  EXPECT_EQ(a.WindowSizeBeforeLastReduction(), 0u);
  EXPECT_EQ(a.Mode(), cubicOperationMode::slowStart);
  EXPECT_EQ(a.OnAck(), 17u);
}

TEST(RTTStats, RTOFollowsSamples) {
  RTTStats r;
  r.SetMaxAckDelay(1ms);
  r.SetRTOMultiplier(1.5);
  EXPECT_EQ(r.RTO(), 2s);

  // Samples that mean nothing change nothing.
  for (Duration bad : {Duration(0), Duration(-5), Duration::max()}) r.UpdateRTT(bad);
  EXPECT_FALSE(r.HasMeasurement());
  EXPECT_EQ(r.RTO(), 2s);

  r.UpdateRTT(100ms);
  EXPECT_EQ(r.SmoothedRTT(), 100ms);
  EXPECT_EQ(r.MeanDeviation(), 50ms);
  EXPECT_EQ(r.RTO(), 451500us);

  r.UpdateRTT(100ms);
  EXPECT_EQ(r.MeanDeviation(), 37500us);
  EXPECT_EQ(r.RTO(), 376500us);

  // A steady fast path: the deviation term never drops under 10 ms.
  for (int i = 0; i < 200; i++) r.UpdateRTT(1ms);
  EXPECT_EQ(r.MinRTT(), 1ms);
  EXPECT_EQ(r.RTO(), Duration(static_cast<int64_t>((r.SmoothedRTT() + 10ms + 1ms).count() * 1.5)));

  r.Reset();
  EXPECT_EQ(r.RTO(), 2s);
  EXPECT_TRUE(r.HasMeasurement());
}

TEST(RTTStats, NoSampleIsTwoSecondsWhateverTheMultiplier) {
  RTTStats r;
  r.SetRTOMultiplier(7);
  EXPECT_EQ(r.RTO(), 2s);
  EXPECT_THROW(r.SetRTOMultiplier(0), common::ProgrammingError);
}

}  // namespace
}  // namespace zantor::protocol::mieru::congestion
