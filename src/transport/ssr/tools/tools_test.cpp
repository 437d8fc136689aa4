#include "transport/ssr/tools/tools.h"

#include <gtest/gtest.h>

namespace zantor::transport::ssr::tools {
namespace {

TEST(XorShift128Plus, SeedingRulesAndPublishedOutput) {
  uint8_t seq[16];
  for (int i = 0; i < 16; ++i) seq[i] = static_cast<uint8_t>(i);

  // Length 100 replaces the two low bytes of the first word before mixing.
  XorShift128Plus g;
  g.InitFromBinAndLength(seq, 100);
  EXPECT_EQ(g.Next(), 17632931402118967330ull);

  // A short input is zero-extended; no output is discarded.
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  XorShift128Plus h;
  h.InitFromBin(ten);
  EXPECT_EQ(h.s[0], 0x0807060504030201ull);
  EXPECT_EQ(h.s[1], 0x0a09ull);
}

}  // namespace
}  // namespace zantor::transport::ssr::tools
