#include <gtest/gtest.h>

#include <vector>

#include "transport/tuic/congestion_v2/packet_number_queue.h"
#include "transport/tuic/congestion_v2/ring_buffer.h"
#include "transport/tuic/congestion_v2/windowed_filter.h"

namespace zantor::transport::tuic::congestion_v2 {
namespace {

std::vector<int> Contents(RingBuffer<int>& r) {
  std::vector<int> out;
  for (size_t i = 0; i < r.Len(); ++i) out.push_back(*r.Offset(i));
  return out;
}

TEST(RingBuffer, GrowsKeepingOrderAcrossTheWrap) {
  RingBuffer<int> r(4);
  for (int i = 1; i <= 3; ++i) r.PushBack(i);
  r.PopFront();
  r.PopFront();
  for (int i = 4; i <= 6; ++i) r.PushBack(i);  // wraps, then fills
  EXPECT_EQ(r.Room(), 4u);
  r.PushBack(7);  // full: doubles
  EXPECT_EQ(r.Room(), 8u);
  EXPECT_EQ(Contents(r), (std::vector<int>{3, 4, 5, 6, 7}));
  EXPECT_EQ(*r.Front(), 3);
  EXPECT_EQ(*r.Back(), 7);

  RingBuffer<int> zero;
  zero.PushBack(1);
  zero.PushBack(2);
  EXPECT_EQ(Contents(zero), (std::vector<int>{1, 2}));
  EXPECT_FALSE(zero.Misused());
}

// Taking from an empty buffer or beyond its end is latched, not fatal.
TEST(RingBuffer, MisuseIsLatched) {
  RingBuffer<int> r(2);
  EXPECT_EQ(r.Front(), nullptr);
  EXPECT_TRUE(r.Misused());
  RingBuffer<int> s(2);
  s.PushBack(1);
  EXPECT_EQ(s.Offset(1), nullptr);
  EXPECT_TRUE(s.Misused());
  RingBuffer<int> t(2);
  EXPECT_FALSE(t.PopFront());
  EXPECT_EQ(t.Back(), nullptr);
  EXPECT_TRUE(t.Misused());
}

TEST(PacketNumberIndexedQueue, EmplaceGetRemove) {
  PacketNumberIndexedQueue<int> q(2);
  EXPECT_FALSE(q.Emplace(kInvalidPacketNumber, 1));
  EXPECT_EQ(q.GetEntry(5), nullptr);
  ASSERT_TRUE(q.Emplace(5, 50));
  EXPECT_FALSE(q.Emplace(5, 51));  // only beyond the last slot
  EXPECT_FALSE(q.Emplace(3, 30));
  ASSERT_TRUE(q.Emplace(8, 80));  // 6 and 7 become absent slots
  EXPECT_EQ(q.NumberOfPresentEntries(), 2u);
  EXPECT_EQ(q.FirstPacket(), 5);
  EXPECT_EQ(q.LastPacket(), 8);
  struct Get {
    PacketNumber n;
    int want;  // 0: none
  } gets[] = {{kInvalidPacketNumber, 0}, {4, 0}, {5, 50}, {6, 0}, {7, 0}, {8, 80}, {9, 0}};
  for (auto g : gets) {
    int* e = q.GetEntry(g.n);
    EXPECT_EQ(e ? *e : 0, g.want) << g.n;
  }
  q.RemoveUpTo(6);  // drops 5, then the absent 6 and 7
  EXPECT_EQ(q.FirstPacket(), 8);
  EXPECT_EQ(q.NumberOfPresentEntries(), 1u);
  EXPECT_TRUE(q.Remove(8));
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.FirstPacket(), kInvalidPacketNumber);
  ASSERT_TRUE(q.Emplace(2, 20));  // an empty queue starts anew anywhere
  EXPECT_EQ(*q.GetEntry(2), 20);
  q.RemoveUpTo(100);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_FALSE(q.Misused());
}

using Filter = WindowedFilter<uint64_t, uint64_t, MaxFilter<uint64_t>>;

TEST(WindowedFilter, UpdateTable) {
  struct Step {
    uint64_t sample, time;
    uint64_t best, second, third;
  } steps[] = {
      {100, 1, 100, 100, 100},  // empty: all three
      {80, 2, 100, 100, 100},   // worse, and too soon to refresh anything
      {90, 4, 100, 90, 90},     // a quarter window since the second: second and third
      {85, 5, 100, 90, 90},     // below the third
      {95, 6, 100, 95, 95},     // at least the second: second and third
      {120, 7, 120, 120, 120},  // a better sample replaces all three
      {50, 10, 120, 50, 50},
      {40, 18, 50, 50, 40},     // the best is older than the window: the rest move up
      {30, 40, 30, 30, 30},     // everything is older than the window: all three
  };
  Filter f(10);
  for (const auto& s : steps) {
    f.Update(s.sample, s.time);
    EXPECT_EQ(f.GetBest(), s.best) << s.time;
    EXPECT_EQ(f.GetSecondBest(), s.second) << s.time;
    EXPECT_EQ(f.GetThirdBest(), s.third) << s.time;
  }
}

TEST(WindowedFilter, EmptyByTimeReading) {
  // The first sender's reading: empty while the best's time is 0, whatever
  // its sample.
  WindowedFilter<uint64_t, int64_t, MaxFilter<uint64_t>> byTime(10, 0, true);
  byTime.Reset(100, 0);
  byTime.Update(50, 5);
  EXPECT_EQ(byTime.GetBest(), 50u);
  WindowedFilter<uint64_t, int64_t, MaxFilter<uint64_t>> bySample(10);
  bySample.Reset(100, 0);
  bySample.Update(50, 5);
  EXPECT_EQ(bySample.GetBest(), 100u);
}

}  // namespace
}  // namespace zantor::transport::tuic::congestion_v2
