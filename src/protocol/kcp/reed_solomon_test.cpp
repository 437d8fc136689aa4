/*
 * Pins the Reed-Solomon coder to known parity bytes, to random shard losses and to its shape
 * limits. A shard set is a vector of equal-length buffers, data first and parity after. The coder
 * gets spans over those buffers, so Encode and ReconstructData write straight into the vectors
 * that the tests then compare.
 */
#include "protocol/kcp/reed_solomon.h"

#include <gtest/gtest.h>

#include <random>

namespace zantor::protocol::kcp {
namespace {

std::string hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::vector<std::vector<uint8_t>> patternShards(int d, int p, size_t len) {
  std::vector<std::vector<uint8_t>> shards(size_t(d + p), std::vector<uint8_t>(len));
  for (int i = 0; i < d; i++) {
    // Bytes wrap modulo 256: shard 2, byte 3 is 2 * 37 + 3 * 11 + 1 = 108. Parity shards stay zero
    // until Encode fills them.
    for (size_t j = 0; j < len; j++) shards[size_t(i)][j] = uint8_t(i * 37 + int(j) * 11 + 1);
  }
  return shards;
}

// The spans alias the vectors in s, so s must outlive them and its buffers must not be resized
// meanwhile.
std::vector<std::span<uint8_t>> views(std::vector<std::vector<uint8_t>>& s) {
  return {s.begin(), s.end()};
}

// Parity that an independent systematic Vandermonde coder (the one the
// server side links) computes for the same shards.
TEST(ReedSolomon, ParityMatchesReferenceCoder) {
  struct Case {
    int d, p;
    std::vector<std::string> parity;
  } cases[] = {
      {10, 3, {"fa994ac7309bb6e5", "ed56f921f4aa7ddf", "9bb1decaf6bec998"}},
      {4, 2, {"286530bbece59588", "473889a9cc1dc6e5"}},
  };
  for (auto& c : cases) {
    auto rs = ReedSolomon::New(c.d, c.p);
    ASSERT_TRUE(rs);
    auto shards = patternShards(c.d, c.p, 8);
    auto v = views(shards);
    ASSERT_TRUE(rs->Encode(v));
    for (int i = 0; i < c.p; i++) {
      EXPECT_EQ(hex(shards[size_t(c.d + i)]), c.parity[size_t(i)]) << c.d << "+" << c.p;
    }
  }
}

TEST(ReedSolomon, RebuildsAnyDataLossUpToParityCount) {
  std::mt19937 rng(3);
  auto rs = ReedSolomon::New(10, 3);
  auto original = patternShards(10, 3, 200);
  auto v = views(original);
  ASSERT_TRUE(rs->Encode(v));
  for (int trial = 0; trial < 200; trial++) {
    auto work = original;
    bool present[13];
    std::fill(std::begin(present), std::end(present), true);
    int lose = 1 + int(rng() % 3);
    // k advances only on a shard not lost before; a repeated draw would otherwise leave fewer than
    // lose shards missing.
    for (int k = 0; k < lose;) {
      size_t i = rng() % 13;
      if (!present[i]) continue;
      present[i] = false;
      // Without the overwrite the old bytes would still match, and a rebuild that did nothing
      // would pass.
      std::fill(work[i].begin(), work[i].end(), 0xEE);
      k++;
    }
    auto wv = views(work);
    ASSERT_TRUE(rs->ReconstructData(wv, present));
    for (size_t i = 0; i < 10; i++) ASSERT_EQ(work[i], original[i]) << trial;
  }
  // Four losses with three parity shards cannot be rebuilt.
  auto work = original;
  // Nine shards remain, one short of the ten that a 10+3 code needs.
  bool present[13] = {false, false, false, false, true, true, true, true, true, true, true, true, true};
  auto wv = views(work);
  EXPECT_FALSE(rs->ReconstructData(wv, present));
}

TEST(ReedSolomon, ShapeLimits) {
  EXPECT_FALSE(ReedSolomon::New(0, 3));
  EXPECT_FALSE(ReedSolomon::New(3, 0));
  // 200 + 57 makes 257 shards and is refused, while the 256 of the next line are accepted.
  EXPECT_FALSE(ReedSolomon::New(200, 57));
  EXPECT_TRUE(ReedSolomon::New(200, 56));
}

}  // namespace
}  // namespace zantor::protocol::kcp
