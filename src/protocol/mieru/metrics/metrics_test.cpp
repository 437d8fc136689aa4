#include "protocol/mieru/metrics/metrics.h"

#include <gtest/gtest.h>

#include "protocol/mieru/common/panic.h"

namespace zantor::protocol::mieru::metrics {
namespace {

using common::ScopedWallSource;
using common::WallTime;
using namespace std::chrono_literals;

WallTime atMs(int64_t ms) {
  return common::FromUnixMilli(ms);
}

TEST(MieruMetrics, RegisterTwiceGivesTheFirst) {
  auto a = RegisterMetric("test group", "UploadBytes", MetricType::METRIC_COUNTER);
  auto b = RegisterMetric("test group", "UploadBytes", MetricType::METRIC_GAUGE);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->Type(), MetricType::METRIC_COUNTER);
  auto g = GetMetricGroupByName("test group");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->IsLoggingEnabled());
  bool found = false;
  EXPECT_EQ(g->GetMetric("UploadBytes", &found), a);
  EXPECT_TRUE(found);
  g->GetMetric("nothing", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(GetMetricGroupByName("no such group"), nullptr);
  EXPECT_THROW(RegisterMetric("test group", "x", static_cast<MetricType>(9)), common::ProgrammingError);
  // The package's own groups exist from start.
  EXPECT_TRUE(GetMetricGroupByName("connections"));
  EXPECT_TRUE(GetMetricGroupByName("traffic"));
}

TEST(MieruMetrics, CounterAndGauge) {
  auto c = RegisterCounter("test counters", "plain");
  EXPECT_EQ(c->Add(5), 5);
  EXPECT_EQ(c->Add(0), 5);
  EXPECT_THROW(c->Add(-1), common::ProgrammingError);
  EXPECT_THROW(c->Store(1), common::ProgrammingError);
  EXPECT_THROW(c->DeltaBetween(atMs(0), atMs(1)), common::ProgrammingError);  // no history
  auto g = RegisterGauge("test counters", "gauge");
  EXPECT_EQ(g->Add(-3), -3);
  g->Store(7);
  EXPECT_EQ(g->Load(), 7);
}

TEST(MieruMetrics, DeltaBetweenCountsAfterT1UpToT2) {
  auto c = RegisterCounter("test series", "delta", true);
  {
    ScopedWallSource s(atMs(1000));
    c->Add(1);
  }
  {
    ScopedWallSource s(atMs(2000));
    c->Add(2);
    c->Add(0);  // no history entry
  }
  EXPECT_EQ(c->HistoryCopy().size(), 2u);
  EXPECT_EQ(c->DeltaBetween(atMs(1000), atMs(2000)), 2);
  EXPECT_EQ(c->DeltaBetween(atMs(999), atMs(2000)), 3);
  EXPECT_EQ(c->DeltaBetween(atMs(1000), atMs(1000)), 0);
  EXPECT_THROW(c->DeltaBetween(atMs(2), atMs(1)), common::ProgrammingError);
}

// After 1000 operations the history of entries older than 2 s holds one sum
// per second; per-second sums older than 2 minutes become per-minute ones.
TEST(MieruMetrics, RollUp) {
  auto c = RegisterCounter("test series", "rollup", true);
  const int64_t base = 1'704'110'400'000;  // a whole minute
  for (int i = 0; i < 999; i++) {
    // 333 entries in each of three seconds of the first minute, then time moves on.
    ScopedWallSource s(atMs(base + (i / 333) * 1000 + i % 333));
    c->Add(1);
  }
  {
    ScopedWallSource s(atMs(base + 10'000));
    c->Add(1);  // the 1000th operation rolls up
  }
  auto h = c->HistoryCopy();
  ASSERT_EQ(h.size(), 4u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(h[i].timeUnixMilli, base + i * 1000);
    EXPECT_EQ(h[i].delta, 333);
    EXPECT_EQ(h[i].rollUp, pb::RollUpLabel::ROLL_UP_TO_SECOND);
  }
  EXPECT_EQ(h[3].rollUp, pb::RollUpLabel::NO_ROLL_UP);  // too young
  // 1000 more operations three minutes later: the seconds merge into one minute.
  {
    ScopedWallSource s(atMs(base + 180'000));
    for (int i = 0; i < 1000; i++) c->Load();
  }
  {
    ScopedWallSource s(atMs(base + 181'000));
    c->Load();
  }
  // Loads count as operations but do not roll up; the next Add at a
  // multiple of 1000 does.
  uint64_t more = 0;
  for (;; more++) {
    ScopedWallSource s(atMs(base + 182'000));
    c->Add(1);
    if (c->HistoryCopy().front().rollUp == pb::RollUpLabel::ROLL_UP_TO_MINUTE) break;
    ASSERT_LT(more, 1000u);
  }
  h = c->HistoryCopy();
  EXPECT_EQ(h.front().timeUnixMilli, base);
  EXPECT_EQ(h.front().delta, 1000);
  EXPECT_EQ(c->Load(), 1000 + 1 + int64_t(more));
}

}  // namespace
}  // namespace zantor::protocol::mieru::metrics
