/*
 * Checks the range parsers and the visitor of IntRanges. Tables pair texts with the ranges or
 * error messages they must give, and list results are also turned back into text, which shows the
 * normal form: slashes only, no brackets, lower bound first. The last tests cover the limit on
 * pieces and the order and early stop of a visit.
 */
#include "common/utils/ranges.h"

#include <gtest/gtest.h>

namespace zantor::common::utils {
namespace {

using R16 = Range<uint16_t>;

TEST(NewUnsignedRange, Forms) {
  struct Case {
    std::string_view text;
    uint64_t start, end;
  } cases[] = {
      {"", 0, 0},        {"   ", 0, 0}, {"7", 7, 7},       {" 10-20 ", 10, 20},
      {"20-10", 10, 20}, {"[5]", 5, 5}, {"[1 - 2]", 1, 2}, {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"3-3", 3, 3},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRange(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->start, c.start) << c.text;
    EXPECT_EQ(r->end, c.end) << c.text;
  }
  // Messages quote the trimmed text, so " x " is reported as x. The last row is one above the
  // largest 64-bit value.
  struct Bad {
    std::string_view text, message;
  } bad[] = {
      {"1-2-3", "invalid range: 1-2-3"}, {" x ", "invalid range: x"},
      {"-5", "invalid range: -5"},       {"5-", "invalid range: 5-"},
      {"+5", "invalid range: +5"},       {"18446744073709551616", "invalid range: 18446744073709551616"},
  };
  for (const auto& c : bad) {
    auto r = NewUnsignedRange(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.message);
  }
}

// "1/ /2" and "1//2," differ on purpose: the blank piece counts as the range 0-0, while empty
// pieces vanish.
TEST(NewUnsignedRanges, ListsAndTexts) {
  struct Case {
    std::string_view text;
    std::vector<R16> want;
    std::string_view str;
  } cases[] = {
      {"443, 8000-8100/[9000]", {{443, 443}, {8000, 8100}, {9000, 9000}}, "443/8000-8100/9000"},
      {"2000-1000", {{1000, 2000}}, "1000-2000"},
      {"*", {}, "*"},
      {"  ", {}, "*"},
      {"1/ /2", {{1, 1}, {0, 0}, {2, 2}}, "1/0/2"},
      {"1//2,", {{1, 1}, {2, 2}}, "1/2"},
      {"65535", {{65535, 65535}}, "65535"},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->ranges, c.want) << c.text;
    EXPECT_EQ(r->String(), c.str) << c.text;
  }
  EXPECT_EQ(NewUnsignedRanges("1-2-3").error().Text(), "invalid range: 1-2-3");
  // Values above 16 bits are refused rather than wrapped to small ports.
  EXPECT_EQ(NewUnsignedRanges("80/65536").error().Text(), "invalid range: 65536");
}

TEST(NewUnsignedRanges, AtMost28Pieces) {
  // Puts slashes only between pieces, so n pieces need n - 1 of them, and join(3, "") is "//".
  auto join = [](int n, std::string_view piece) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "/" : "") + std::string(piece);
    return s;
  };
  EXPECT_TRUE(NewUnsignedRanges(join(28, "1")).ok());
  EXPECT_TRUE(NewUnsignedRanges(join(28, "")).ok());  // empty pieces count, then skip
  for (std::string text : {join(29, "1"), join(29, ""), join(28, "1") + ","}) {
    auto r = NewUnsignedRanges(text);
    ASSERT_FALSE(r.ok()) << text;
    // The message is longer than ErrIntRanges' own text, so the failure is recognised through its
    // cause and not by comparing texts.
    EXPECT_TRUE(runtime::Is(r.error(), ErrIntRanges));
    EXPECT_EQ(r.error().Text(), "intRanges error, too many ranges to use, maximum support 28 ranges");
  }
}

TEST(IntRanges, RangeVisitsInOrderAndStops) {
  // The range ends at the largest uint16_t. A loop testing v <= end would wrap from 65535 to 0 and
  // never finish.
  IntRanges<uint16_t> top{{{65530, 65535}}};
  std::vector<uint16_t> seen;
  top.Range([&](uint16_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{65530, 65531, 65532, 65533, 65534, 65535}));

  IntRanges<uint16_t> two{{{1, 3}, {10, 11}}};
  seen.clear();
  two.Range([&](uint16_t v) {
    seen.push_back(v);
    return v != 10;
  });
  // The value 10 is recorded before the function returns false, so it is seen while 11 is not. The
  // stop ends the whole visit, not just the current range.
  EXPECT_EQ(seen, (std::vector<uint16_t>{1, 2, 3, 10}));
}

}  // namespace
}  // namespace zantor::common::utils
