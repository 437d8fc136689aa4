/*
 * Covers the containers under a KCP session: the ring buffer, the segment heap and the buffer
 * pool. The ring tests move the head off slot 0 first, so that growth and walks run across the end
 * of the array. The heap and pool tests check ordering across sequence wrap and which buffers are
 * reused.
 */
#include "protocol/kcp/ring.h"

#include <gtest/gtest.h>

#include "protocol/kcp/kcp.h"
#include "protocol/kcp/pool.h"

namespace zantor::protocol::kcp {
namespace {

std::vector<int> contents(RingBuffer<int>& r) {
  std::vector<int> out;
  r.ForEach([&](int& v) {
    out.push_back(v);
    return true;
  });
  return out;
}

TEST(RingBuffer, GrowthSteps) {
  struct Case {
    size_t slots, grown;
  } cases[] = {{5, 8}, {64, 128}, {1024, 1127}};
  for (auto c : cases) {
    RingBuffer<int> r(c.slots);
    // Start mid-array so the copy in grow has to unwrap.
    r.Push(-1);
    r.Push(-1);
    int dropped;
    r.Pop(dropped);
    r.Pop(dropped);
    // One more element than the ring can hold, so only the last push grows it: 5 slots take four,
    // and the fifth push makes 8.
    for (size_t i = 0; i < c.slots; i++) r.Push(int(i));
    EXPECT_EQ(r.Slots(), c.grown) << c.slots;
    EXPECT_EQ(r.Head(), 0u);
    ASSERT_EQ(r.Len(), c.slots);
    auto v = contents(r);
    for (size_t i = 0; i < v.size(); i++) ASSERT_EQ(v[i], int(i));
  }
}

TEST(RingBuffer, PopDiscardAndWrappedWalks) {
  RingBuffer<int> r(8);
  int v = 7;
  EXPECT_FALSE(r.Pop(v));
  EXPECT_EQ(v, 7);
  for (int i = 0; i < 6; i++) r.Push(i);
  EXPECT_EQ(r.Discard(0), 0u);
  // Head is now slot 4; the next four pushes fill slots 6, 7, 0 and 1.
  EXPECT_EQ(r.Discard(4), 4u);
  for (int i = 6; i < 10; i++) r.Push(i);  // wraps past the last slot
  EXPECT_EQ(contents(r), (std::vector<int>{4, 5, 6, 7, 8, 9}));
  std::vector<int> rev;
  r.ForEachReverse([&](int& x) {
    rev.push_back(x);
    // The 7 is recorded before false ends the walk.
    return x != 7;
  });
  EXPECT_EQ(rev, (std::vector<int>{9, 8, 7}));
  EXPECT_EQ(r.Discard(100), 6u);
  EXPECT_TRUE(r.IsEmpty());
  EXPECT_EQ(r.Head(), 0u);
}

TEST(SegmentHeap, PopsInWrapAwareOrderAndTracksMarks) {
  SegmentHeap h;
  // As signed distances from 0, the last two large values are -1 and -2, so they sort before 0.
  for (uint32_t sn : {1u, 0xFFFFFFFFu, 0u, 0xFFFFFFFEu}) {
    Segment s;
    s.sn = sn;
    h.Push(std::move(s));
  }
  EXPECT_TRUE(h.Has(0));
  std::vector<uint32_t> out;
  while (h.Len() > 0) out.push_back(h.Pop().sn);
  EXPECT_EQ(out, (std::vector<uint32_t>{0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u}));
  EXPECT_FALSE(h.Has(0));
}

TEST(BufferPool, KeepsOnlyFullSizeBuffers) {
  Bytes odd;
  odd.reserve(1400);
  PutBuffer(std::move(odd));
  Bytes b = GetBuffer();
  EXPECT_EQ(b.size(), 1500u);
  EXPECT_EQ(b.capacity(), 1500u);
  // Shrinking a vector keeps its capacity, so this buffer still counts as full-size.
  b.resize(10);
  PutBuffer(std::move(b));
  Bytes again = GetBuffer();
  EXPECT_EQ(again.size(), 1500u);
}

}  // namespace
}  // namespace zantor::protocol::kcp
