#include "protocol/mieru/rng/rng.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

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

// Session ids, registry keys and padding lengths must not be predictable
// from earlier draws. A Mersenne Twister gives itself away: 312 of its
// outputs rebuild its whole state, and then every later one is known. The
// check rebuilds that state from 312 draws (as the raw outputs, or one
// more, which is how a standard library may map them to [0, n)) and must
// fail to foretell the next ones.
TEST(MieruRng, DrawsDoNotForetellTheNextOnes) {
  constexpr int kN = 312, kM = 156;
  constexpr uint64_t kA = 0xB5026F5AA96619E9ull, kUpper = ~uint64_t{0} << 31, kLower = ~kUpper;
  auto temper = [](uint64_t y) {
    y ^= (y >> 29) & 0x5555555555555555ull;
    y ^= (y << 17) & 0x71D67FFFEDA60000ull;
    y ^= (y << 37) & 0xFFF7EEE000000000ull;
    return y ^ (y >> 43);
  };
  auto untemper = [](uint64_t y) {
    y ^= y >> 43;
    y ^= (y << 37) & 0xFFF7EEE000000000ull;
    uint64_t x = y;
    for (int i = 0; i < 4; i++) x = y ^ ((x << 17) & 0x71D67FFFEDA60000ull);
    y = x;
    for (int i = 0; i < 3; i++) x = y ^ ((x >> 29) & 0x5555555555555555ull);
    return x;
  };
  std::vector<uint64_t> draws;
  for (int i = 0; i < kN + 8; i++) draws.push_back(Uniform(UINT64_MAX));
  for (uint64_t shift : {0, 1}) {
    std::vector<uint64_t> state;
    for (int i = 0; i < kN; i++) state.push_back(untemper(draws[i] + shift));
    int foretold = 0;
    for (int i = kN; i < kN + 8; i++) {
      const size_t k = state.size() - kN;
      const uint64_t x = (state[k] & kUpper) | (state[k + 1] & kLower);
      const uint64_t next = state[k + kM] ^ (x >> 1) ^ ((x & 1) ? kA : 0);
      state.push_back(next);
      foretold += temper(next) == draws[i] + shift;
    }
    EXPECT_LT(foretold, 8) << "shift " << shift;
  }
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
