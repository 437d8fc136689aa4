/*
 * Checks padding schemes from text to drawn sizes, then the two helpers beside them: the key=value
 * map that schemes are parsed with and the skip list that orders the idle sessions. Drawn sizes
 * are random, so the tests assert bounds, counts and variety instead of exact values, except where
 * both ends of a range are equal. Tables hold the edge cases, one scheme or item to a row.
 */
#include "transport/anytls/session/padding.h"

#include <gtest/gtest.h>

#include "transport/anytls/session/skiplist.h"
#include "transport/anytls/session/util.h"

namespace zantor::transport::anytls::session {
namespace {

TEST(AnyTLSPadding, DefaultScheme) {
  EXPECT_EQ(DefaultPaddingScheme.size(), 137u);
  auto f = NewPaddingFactory(DefaultPaddingScheme);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Md5, "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_EQ(f->Stop, 8u);
  EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<int64_t>{30});
  auto p3 = f->GenerateRecordPayloadSizes(3);
  ASSERT_EQ(p3.size(), 2u);
  EXPECT_EQ(p3[0], 9);
  EXPECT_GE(p3[1], 500);
  EXPECT_LT(p3[1], 1000);
  auto p2 = f->GenerateRecordPayloadSizes(2);
  // Five ranges and the four check marks between them, in the order of the line.
  ASSERT_EQ(p2.size(), 9u);
  EXPECT_EQ(p2[1], kCheckMark);
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());
}

// The items of a packet line: what each gives (min/max of a drawn size;
// nothing when ignored).
TEST(AnyTLSPadding, RangeItems) {
  // The upper end of a range is left out unless both ends are equal, so "5-10" gives 5 to 9 and
  // "+5-6" only 5. Reversed ends are swapped.
  struct Case {
    const char* item;
    bool gives;
    int64_t lo, hi;  // size in [lo, hi]
  } cases[] = {
      {"10-5", true, 5, 9}, {"5-10", true, 5, 9}, {"7-7", true, 7, 7}, {"+5-6", true, 5, 5},
      {"0-10", false, 0, 0}, {"100", false, 0, 0}, {"100-", false, 0, 0}, {"1-2-3", false, 0, 0},
      {" 5-6", false, 0, 0},  {"x-y", false, 0, 0}, {"-5-10", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto f = NewPaddingFactory(std::string("stop=2\n1=") + c.item);
    // An item that gives nothing is skipped when drawing and does not make the scheme invalid.
    ASSERT_TRUE(f) << c.item;
    for (int i = 0; i < 50; i++) {
      auto s = f->GenerateRecordPayloadSizes(1);
      if (!c.gives) {
        EXPECT_TRUE(s.empty()) << c.item;
        break;
      }
      ASSERT_EQ(s.size(), 1u) << c.item;
      EXPECT_GE(s[0], c.lo) << c.item;
      EXPECT_LE(s[0], c.hi) << c.item;
    }
  }
}

TEST(AnyTLSPadding, SizesAreDrawnAnew) {
  auto f = NewPaddingFactory("stop=2\n1=1-1000000");
  ASSERT_TRUE(f == nullptr);  // above the largest record: refused
  f = NewPaddingFactory("stop=2\n1=1-60000");
  ASSERT_TRUE(f);
  std::set<int64_t> seen;
  for (int i = 0; i < 20; i++) seen.insert(f->GenerateRecordPayloadSizes(1)[0]);
  // Twenty draws from 59999 possible sizes rarely repeat, while a size drawn once and kept would
  // leave a single entry.
  EXPECT_GT(seen.size(), 10u);
}

TEST(AnyTLSPadding, ValidityAndUpdate) {
  struct Case {
    const char* scheme;
    bool valid;
    uint32_t stop;
  } cases[] = {
      {"", false, 0},
      {"0=30-30", false, 0},
      {"stop=8\r\n0=30-30", false, 0},  // nothing is trimmed
      {"stop=x", false, 0},
      {"stop=0\n0=10-20", true, 0},
      // A scheme bounds the writes it pads and the sizes each one sends.
      {"stop=32", true, 32},
      {"stop=33", false, 0},
      {"stop=4294967295", false, 0},
      {"stop=-1", false, 0},  // would wrap to every packet
      {"stop=8\n2=1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1", true, 8},
      {"stop=8\n2=1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1", false, 0},
      {"stop=8\n2=1-1,c,c,c,c,c,c,c,c,c,c,c,c,c,c,c,c,c,c,c,junk,junk", true, 8},  // check marks cost nothing
      {"stop=8\n1=65528-65528", true, 8},
      {"stop=8\n1=65529-65529", false, 0},  // a WASTE frame of it would not fit
      {"stop=8\n1=100-65529", true, 8},     // 65528 is the largest it draws
      {"stop=8\n0=16350-16350", true, 8},
      {"stop=8\n0=16351-16351", false, 0},  // more than the preface buffer holds
      {"stop=8\n0=c,10-20", false, 0},      // a check mark as the preface's length
      {"stop=8\n0=junk,10-20", true, 8},
  };
  for (const auto& c : cases) {
    auto f = NewPaddingFactory(c.scheme);
    EXPECT_EQ(bool(f), c.valid) << c.scheme;
    // A refused scheme has no factory to look at, so the stop in its row is only a filler.
    if (f) { EXPECT_EQ(f->Stop, c.stop) << c.scheme; }
  }
  auto cell = NewDefaultPaddingCell();
  EXPECT_FALSE(UpdatePaddingScheme("stop=8\r", *cell));
  // The carriage return makes the stop value no decimal number, so the update is refused and the
  // digest is still the default scheme's.
  EXPECT_EQ(cell->Load()->Md5, "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_TRUE(UpdatePaddingScheme("stop=3\n 1=10-20", *cell));
  EXPECT_EQ(cell->Load()->Stop, 3u);
  EXPECT_TRUE(cell->Load()->GenerateRecordPayloadSizes(1).empty());  // " 1" is not packet 1
}

TEST(AnyTLSStringMap, LinesAndRoundTrip) {
  // Only the first '=' splits a line, and a line without one is dropped.
  auto m = StringMapFromBytes("a=1\nb=x=y\nc");
  EXPECT_EQ(m, (StringMap{{"a", "1"}, {"b", "x=y"}}));
  EXPECT_TRUE(StringMapFromBytes("").empty());
  // The last of two equal keys wins; " k" with its space is a different key.
  EXPECT_EQ(StringMapFromBytes("k=1\nk=2\n k=3")["k"], "2");
  StringMap s{{"v", "2"}, {"client", "zantor/1.10.0"}};
  EXPECT_EQ(StringMapFromBytes(ToBytes(s)), s);
  // The last byte belongs to "v=2", so no newline follows the final line.
  EXPECT_EQ(ToBytes(s).back(), '2');
}

TEST(AnyTLSSkipList, OrderReplaceRemove) {
  SkipList<int> l;
  std::vector<uint64_t> keys;
  // 7919 shares no factor with 1000, so the 200 keys are distinct and arrive out of order. They
  // are complemented as the pool does with its sequence numbers, which puts the newest session
  // first in ascending order.
  for (uint64_t i = 1; i <= 200; i++) keys.push_back(~(i * 7919 % 1000));
  for (auto k : keys) l.Insert(k, int(k & 0xff));
  size_t n = l.Len();
  // Inserting a key that is already there replaces its value and must not add a second entry.
  l.Insert(keys[0], -1);
  EXPECT_EQ(l.Len(), n);
  uint64_t prev = 0;
  bool first = true;
  for (auto it = l.Iterate(); it.IsNotEnd(); it.MoveToNext()) {
    if (!first) { EXPECT_LT(prev, it.Key()); }
    prev = it.Key();
    first = false;
  }
  // The complemented keys all lie near the top of the 64-bit range, so 12345 cannot be among them.
  EXPECT_FALSE(l.Remove(12345));
  for (auto k : keys) l.Remove(k);
  EXPECT_TRUE(l.IsEmpty());
}

}  // namespace
}  // namespace zantor::transport::anytls::session
