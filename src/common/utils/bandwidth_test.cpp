/*
 * Runs StringToBps over a table of bandwidth texts and expected bytes per second, with 0 for each
 * text that must be refused.
 */
#include "common/utils/bandwidth.h"

#include <gtest/gtest.h>

namespace zantor::common::utils {
namespace {

TEST(StringToBps, Examples) {
  // A bare 100 is 100 * 1,000,000 / 8 = 12,500,000. The last two rows fail differently: the first
  // exceeds a signed 64-bit integer, the second fits but overflows when multiplied by 1,000,000.
  struct Case {
    std::string_view text;
    uint64_t want;
  } cases[] = {
      {"100", 12500000},
      {"+5", 625000},
      {"-5", 0},
      {"0", 0},
      {"10 Mbps", 1250000},
      {"1 MBps", 1000000},
      {"5Gbps", 625000000},
      {"1Tbps", 125000000000},
      {"8bps", 1},
      {"7bps", 0},  // bits round down
      {"3 Kbps", 375},
      {"3\t\nKBps", 3000},
      {"1.5 Mbps", 0},
      {"100 mbps", 0},
      {"5 gbps", 0},
      {"5 Mbit", 0},
      {"5 Mbps ", 0},
      {" 5 Mbps", 0},
      {"Mbps", 0},
      {"", 0},
      {"abc", 0},
      {"18446744073709551615Bps", 18446744073709551615ull},
      {"18446744073709551616Bps", 0},  // does not fit 64 bits
      {"20000000 TBps", 0},            // nor does the product
      {"99999999999999999999", 0},
      {"9223372036854775807", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zantor::common::utils
