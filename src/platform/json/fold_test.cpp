#include "platform/json/fold.h"

#include <gtest/gtest.h>

namespace zantor::platform::json {
namespace {

TEST(EqualFold, MatchesUnderSimpleCaseFolding) {
  struct Case {
    const char* key;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"timeoutMs", "timeoutMs", true},
      {"TIMEOUTMS", "timeoutMs", true},
      {"timeoutms", "timeoutMs", true},
      {"timeoutM", "timeoutMs", false},
      {"timeoutMss", "timeoutMs", false},
      {"timeout_ms", "timeoutMs", false},
      {"", "", true},
      {"", "a", false},
      {"headers", "headers", true},
      {"header\xC5\xBF", "headers", true},  // U+017F long s
      {"HEADER\xC5\xBF", "headers", true},
      {"\xE2\x84\xAA"
       "ey",
       "key", true},  // U+212A Kelvin sign
      {"\xE2\x84\xAA"
       "ey",
       "sey", false},
      {"header\xC5\xBF", "headerk", false},
      {"\xC4\xB0"
       "d",
       "id", false},         // U+0130 does not fold with i
      {"\xC5", "s", false},  // truncated long s
      {"@", "`", false},     // neighbours of the letters do not fold
      {"[", "{", false},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.key, c.name), c.want) << c.key << " vs " << c.name;
  }
}

}  // namespace
}  // namespace zantor::platform::json
