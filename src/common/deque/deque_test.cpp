/*
 * Drives the ring buffer through growth, shrinking, wrap-around and misuse, checking order and
 * capacity from outside.
 */
#include "common/deque/deque.h"

#include <gtest/gtest.h>

#include <memory>

namespace zantor::common::deque {
namespace {

TEST(Deque, GrowsShrinksAndKeepsOrder) {
  Deque<int> d(8);
  for (int i = 0; i < 9; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 16u);
  EXPECT_EQ(d.PopFront(), 0);
  EXPECT_EQ(d.PopBack(), 8);
  while (d.Len() > 4) d.PopFront();
  // With 4 to 7 left, 16 slots are four times the count, so the buffer halves to 8.
  EXPECT_EQ(d.Cap(), 8u);
  EXPECT_EQ(d.PopFront(), 4);
  EXPECT_EQ(d.PopFront(), 5);
  // Never below minCap.
  EXPECT_EQ(d.Cap(), 8u);
  EXPECT_EQ(d.PopBack(), 7);
  EXPECT_EQ(d.PopBack(), 6);
  EXPECT_EQ(d.Len(), 0u);
  EXPECT_EQ(d.Cap(), 8u);
}

TEST(Deque, WrapsAroundAndSwaps) {
  Deque<int> d;
  for (int i = 0; i < 6; ++i) d.PushBack(i);
  for (int i = 0; i < 4; ++i) d.PopFront();
  for (int i = 6; i < 12; ++i) d.PushBack(i);  // wraps, then grows
  // Four pops moved the head to slot 4, so index 7 falls in slot (4 + 7) & 7 = 3. The swap
  // exchanges 4 and 11 across the wrap.
  d.Swap(0, 7);
  EXPECT_EQ(d.PopFront(), 11);
  for (int i = 5; i < 11; ++i) EXPECT_EQ(d.PopFront(), i);
  EXPECT_EQ(d.PopFront(), 4);
}

TEST(Deque, RemovedSlotsHoldNoReference) {
  Deque<std::shared_ptr<int>> d;
  auto p = std::make_shared<int>(1);
  d.PushBack(p);
  d.PushBack(std::make_shared<int>(2));
  d.PopFront();
  // The popped temporary is already gone, so a second count could only come from the vacated slot.
  EXPECT_EQ(p.use_count(), 1);
}

TEST(DequeDeathTest, MisuseStops) {
  Deque<int> d;
  EXPECT_DEATH(d.PopBack(), "PopBack\\(\\) called on empty queue");
  EXPECT_DEATH(d.PopFront(), "PopFront\\(\\) called on empty queue");
  d.PushBack(1);
  // Index 0 passes with one element; 3 is the one reported.
  EXPECT_DEATH(d.Swap(0, 3), "index out of range 3 with length 1");
}

}  // namespace
}  // namespace zantor::common::deque
