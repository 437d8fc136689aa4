#include "common/arc/arc.h"

#include <gtest/gtest.h>

#include <string>

namespace zantor::common::arc {
namespace {

using Keys = std::vector<std::string>;
using namespace std::chrono_literals;

const ExpireTime kLater = std::chrono::system_clock::now() + 1h;

TEST(ArcTest, FollowsTheReplacementSequence) {
  ARC<std::string, int> c({WithSize(2)});
  c.SetWithExpire("a", 1, kLater);
  c.SetWithExpire("b", 2, kLater);
  EXPECT_EQ(c.Inspect().t1, (Keys{"b", "a"}));

  // L1 = c and |t1| = c: a is dropped outright, leaving no ghost.
  c.SetWithExpire("c", 3, kLater);
  auto s = c.Inspect();
  EXPECT_EQ(s.t1, (Keys{"c", "b"}));
  EXPECT_TRUE(s.b1.empty());
  EXPECT_FALSE(c.Get("a"));
  EXPECT_EQ(c.Len(), 2);

  // A hit moves b to t2; storing d demotes c to b1.
  EXPECT_EQ(c.Get("b"), 2);
  c.SetWithExpire("d", 4, kLater);
  s = c.Inspect();
  EXPECT_EQ(s.t1, (Keys{"d"}));
  EXPECT_EQ(s.t2, (Keys{"b"}));
  EXPECT_EQ(s.b1, (Keys{"c"}));
  EXPECT_EQ(c.Len(), 2);

  // A ghost hit on c raises p, demotes b to b2, moves c (still without a
  // value) to t2 and reports not found.
  EXPECT_FALSE(c.Get("c"));
  s = c.Inspect();
  EXPECT_EQ(s.p, 1u);
  EXPECT_EQ(s.t2, (Keys{"c"}));
  EXPECT_EQ(s.b2, (Keys{"b"}));
  EXPECT_EQ(s.t1, (Keys{"d"}));
  EXPECT_EQ(c.Len(), 1);
  EXPECT_FALSE(c.Get("c"));

  // Storing c again gives it its value back at the front of t2.
  c.SetWithExpire("c", 33, kLater);
  s = c.Inspect();
  EXPECT_EQ(s.t2, (Keys{"c"}));
  EXPECT_EQ(c.Get("c"), 33);
  EXPECT_EQ(c.Len(), 2);
}

TEST(ArcTest, ExpiryIsReportedNotEnforced) {
  ARC<std::string, int> c({WithSize(4)});
  auto past = std::chrono::system_clock::now() - 10s;
  c.SetWithExpire("old", 7, past);
  auto got = c.GetWithExpire("old");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 7);
  EXPECT_EQ(got->second, std::chrono::floor<std::chrono::seconds>(past));
  EXPECT_FALSE(c.GetWithExpire("missing"));
  c.Clear();
  EXPECT_FALSE(c.Get("old"));
  EXPECT_EQ(c.Len(), 0);
}

// Under churn the resident entries never exceed the capacity, the ghosts
// stay bounded, and Len counts exactly the entries that hold a value.
TEST(ArcTest, StaysWithinItsBoundsUnderChurn) {
  const int cap = 8;
  ARC<int, int> c({WithSize(cap)});
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245 + 12345;
    int key = static_cast<int>((x >> 16) % 40);
    if (x & 1) {
      c.SetWithExpire(key, key, kLater);
    } else if (auto v = c.Get(key)) {
      ASSERT_EQ(*v, key);
    }
    if (i % 97 == 0) {
      auto s = c.Inspect();
      ASSERT_LE(s.t1.size() + s.t2.size(), size_t(cap));
      ASSERT_LE(s.t1.size() + s.b1.size(), size_t(cap));
      ASSERT_LE(s.t1.size() + s.t2.size() + s.b1.size() + s.b2.size(), size_t(2 * cap));
      ASSERT_EQ(c.Len(), s.valued);
    }
  }
}

TEST(ArcTest, SizeBelowOneStillWorks) {
  ARC<int, int> c;
  c.SetWithExpire(1, 1, kLater);
  c.SetWithExpire(2, 2, kLater);
  EXPECT_EQ(c.Get(2), 2);
  EXPECT_EQ(c.Len(), 1);
}

}  // namespace
}  // namespace zantor::common::arc
