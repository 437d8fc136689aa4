/*
 * Checks the shape of the generated host names and that a User-Agent is filled in only when none
 * is set. Fixed input covers the exact slicing, and random input is matched against a pattern.
 */
#include "common/convert/convert.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace zantor::common::convert {
namespace {

TEST(Convert, RandHostShape) {
  // From 22 characters the name takes the first three, the two at index 6 and the last eight.
  EXPECT_EQ(RandHostFrom("abcdefghijklmnopqrstuv", 0), "abc---gh-opqrstuv.cloudfront.net");
  // The last suffix starts with a hyphen, which is why the pattern below allows "[.-]" after the
  // label.
  EXPECT_EQ(RandHostFrom("abcdefghijklmnopqrstuv", HostSuffixCount() - 1),
            "abc---gh-opqrstuv-cdn.global.ssl.fastly.net");
  // Seven characters are too few to slice, so they are used whole.
  EXPECT_EQ(RandHostFrom("abcdefg", 0), "abcdefg.cloudfront.net");
  std::set<std::string> seen;
  const std::regex shape("[a-z0-9]{3}---[a-z0-9]{2}-[a-z0-9]{8}[.-][a-z0-9.-]+");
  for (int i = 0; i < 50; ++i) {
    std::string h = RandHost();
    EXPECT_TRUE(std::regex_match(h, shape)) << h;
    seen.insert(h);
  }
  EXPECT_GT(seen.size(), 45u);
}

TEST(Convert, SetUserAgentOnlyWhenMissing) {
  EXPECT_EQ(HostSuffixCount(), 20u);
  ASSERT_EQ(UserAgentCount(), 250u);
  for (size_t i = 0; i < UserAgentCount(); ++i) {
    ASSERT_TRUE(UserAgentAt(i).starts_with("Mozilla/5.0 (")) << UserAgentAt(i);
  }

  platform::http::Header given;
  given.Add("User-Agent", "mine");
  SetUserAgent(given);
  EXPECT_EQ(given.Values("User-Agent"), std::vector<std::string>{"mine"});

  // An empty header counts as missing and must be replaced, not joined by a second value.
  for (bool emptyValue : {false, true}) {
    platform::http::Header h;
    if (emptyValue) h.Add("User-Agent", "");
    SetUserAgent(h);
    auto v = h.Values("User-Agent");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_TRUE(v[0].starts_with("Mozilla/5.0 (")) << v[0];
  }
}

}  // namespace
}  // namespace zantor::common::convert
