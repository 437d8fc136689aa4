#include "protocol/mieru/rng/rng.h"

#include <gtest/gtest.h>

#include <bit>

#include "protocol/mieru/common/panic.h"

namespace zantor::protocol::mieru::rng {
namespace {

TEST(MieruRng, IntnStaysBelowAndLeansLow) {
  EXPECT_EQ(Intn(0), 0);
  for (int i = 0; i < 100; i++) EXPECT_EQ(Intn(1), 0);
  int low = 0, n = 20000;
  for (int i = 0; i < n; i++) {
    int64_t v = Intn(100);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 100);
    low += v < 50;
  }
  // P(k * f^1.5 < 50) is about 0.72 for k uniform in 0..100.
  EXPECT_GT(low, n * 65 / 100);
  EXPECT_THROW(Intn(-1), common::ProgrammingError);
}

TEST(MieruRng, Uint32WithBits) {
  EXPECT_EQ(Uint32WithBits(0), 0u);
  EXPECT_EQ(Uint32WithBits(32), 0xffffffffu);
  uint32_t seen = 0;
  for (int i = 0; i < 200; i++) {
    uint32_t v = Uint32WithBits(16);
    EXPECT_EQ(std::popcount(v), 16);
    seen |= v;
  }
  EXPECT_EQ(seen, 0xffffffffu);
  EXPECT_THROW(Uint32WithBits(33), common::ProgrammingError);
  EXPECT_THROW(Uint32WithBits(-1), common::ProgrammingError);
}

TEST(MieruRng, FixedValues) {
  EXPECT_EQ(FixedInt(0, "x"), 0);
  EXPECT_EQ(FixedInt(-5, "x"), 0);
  EXPECT_EQ(FixedInt(1, "anything"), 0);
  // SHA-256("abc") starts ba 78 16 bf: 0x3a7816bf with the top bit cleared.
  EXPECT_EQ(FixedInt(int64_t(1) << 31, "abc"), 0x3a7816bf);
  EXPECT_EQ(FixedInt(1000, "abc"), 0x3a7816bf % 1000);
  // The version text enters FixedIntV.
  EXPECT_NE(FixedIntV(int64_t(1) << 31, "abc"), FixedInt(int64_t(1) << 31, "abc"));
  SetHostNameSource([] { return std::string("host-a"); });
  int64_t a = FixedIntVH(int64_t(1) << 31);
  EXPECT_EQ(a, FixedIntV(int64_t(1) << 31, "host-a"));
  SetHostNameSource([] { return std::string("host-b"); });
  EXPECT_NE(FixedIntVH(int64_t(1) << 31), a);
  SetHostNameSource({});
  EXPECT_FALSE(HostName().empty());
}

}  // namespace
}  // namespace zantor::protocol::mieru::rng
