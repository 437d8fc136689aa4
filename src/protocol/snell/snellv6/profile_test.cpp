/*
 * Tests the key-derived shaping profile: its mixing function against known outputs, then parameter
 * ranges, per-record decisions, cover bytes, mixing and the hidden salt. The range and decision
 * tests run over a shared list of keys, since one key reaches only some policies. The later tests
 * build one profile and overwrite its public fields to force each mode, so they do not depend on
 * what that key happens to draw.
 */
#include "protocol/snell/snellv6/profile.h"

#include <gtest/gtest.h>

#include <bit>
#include <numeric>
#include <string>
#include <vector>

namespace zantor::protocol::snell::snellv6 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SplitMix64, PublishedReferenceOutputs) {
  // The reference generator seeded with 1234567: state += gamma, output the
  // finalised state.
  uint64_t state = 1234567;
  std::vector<uint64_t> got;
  // The state is advanced before it is finalised, the same order prfBytes uses.
  for (int i = 0; i < 5; ++i) got.push_back(Finalise(state += kGamma));
  EXPECT_EQ(got, (std::vector<uint64_t>{6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                                        4593380528125082431ULL, 16408922859458223821ULL}));
  // The upper half 0x01234567 XOR the lower half 0x89ABCDEF is 0x88888888.
  EXPECT_EQ(Fold32(0x0123456789ABCDEFULL), 0x0123456789ABCDEFULL >> 32 ^ 0x89ABCDEF);
}

// Every field within the range its derivation promises.
void expectInRange(const Profile& p) {
  // These bounds restate the moduli and clamps in NewProfile; for example 24 + d % 137 gives 24 to
  // 160. Change the two together.
  EXPECT_LE(p.generator, 3u);
  EXPECT_TRUE(p.padMin >= 24 && p.padMin <= 160) << p.padMin;
  EXPECT_TRUE(p.padMax >= 184 && p.padMax <= 730) << p.padMax;
  EXPECT_EQ(p.padMaxHeadroom, p.padMax + 730);
  EXPECT_TRUE(p.padCount >= 2 && p.padCount <= 8);
  EXPECT_TRUE(p.padInterval >= 2 && p.padInterval <= 11);
  EXPECT_TRUE(p.smallLimit >= 96 && p.smallLimit <= 768);
  EXPECT_TRUE(p.bitMin >= 24 && p.bitMin <= 41);
  EXPECT_TRUE(p.bitMax >= 58 && p.bitMax <= 76);
  // The order of the two bounds matters beyond the ranges: recordPrefixLen takes a remainder by
  // their difference plus one.
  EXPECT_TRUE(p.prefixMinRecord >= 8 && p.prefixMinRecord <= 80 && p.prefixMinRecord <= p.prefixMaxRecord);
  EXPECT_TRUE(p.prefixMaxRecord >= 24 && p.prefixMaxRecord <= 128);
  EXPECT_EQ(p.recordPrefixMax, p.prefixMaxRecord);
  EXPECT_LE(p.mixMode, 2u);
  EXPECT_TRUE(p.mixRounds >= 1 && p.mixRounds <= 3);
  EXPECT_TRUE(p.mixStride >= 2 && p.mixStride <= 13);
  EXPECT_TRUE(p.mixOffsetBase >= 0 && p.mixOffsetBase <= 15);
  EXPECT_TRUE(p.mixBlock >= 8 && p.mixBlock <= 64);
  EXPECT_LE(p.chunkPolicy, 2u);
  EXPECT_TRUE(p.chunkInitial >= 512 && p.chunkInitial <= 1460);
  EXPECT_TRUE(p.firstRecordCap >= 256 && p.firstRecordCap <= 768);
  EXPECT_TRUE(p.chunkMax >= 8192 && p.chunkMax <= 16383);
  EXPECT_TRUE(p.chunkStep >= 1024 && p.chunkStep <= 2920);
  EXPECT_TRUE(p.chunkJitter >= 16 && p.chunkJitter <= 182);
  EXPECT_TRUE(p.idleResetSec >= 12 && p.idleResetSec <= 90);
  EXPECT_LE(p.writePolicy, 2u);
  // The upper bound protects an array access: writeTarget indexes the eight entries of writeSeq
  // with sequence numbers below writeFirst.
  EXPECT_TRUE(p.writeFirst >= 4 && p.writeFirst <= 8);
  for (int i = 0; i < 8; ++i) {
    // The upper bound is the key's own chunkMax, not a constant.
    EXPECT_TRUE(p.chunkBuckets[i] >= 4096 && p.chunkBuckets[i] <= p.chunkMax);
    EXPECT_TRUE(p.writeBuckets[i] >= 320 && p.writeBuckets[i] <= 1460);
    EXPECT_TRUE(p.writeSeq[i] >= 360 && p.writeSeq[i] <= 1460);
  }
  EXPECT_TRUE(p.writeJitter >= 8 && p.writeJitter <= 96);
  EXPECT_TRUE(p.writeJitterPct >= 8 && p.writeJitterPct <= 48);
  EXPECT_TRUE(p.g1 >= 24 && p.g1 <= 128);
  EXPECT_TRUE(p.g2 >= 16 && p.g2 <= 96 && p.g3 >= 16 && p.g3 <= 96);
  EXPECT_TRUE(p.g4 >= 0 && p.g4 <= 9 && p.g5 >= 1 && p.g5 <= 8 && p.g6 >= 7 && p.g6 <= 23);
  // saltPlaces shuffles in a table of 144 entries and takes 16 places from it, so a longer block
  // would run past its end.
  EXPECT_TRUE(p.saltBlockLen >= 32 && p.saltBlockLen <= 144) << p.saltBlockLen;
  EXPECT_TRUE(p.mixStrideHandshake >= 17 && p.mixStrideHandshake <= 251);
  EXPECT_TRUE(p.mixRoundsHandshake >= 1 && p.mixRoundsHandshake <= 4);
}

std::vector<Bytes> somePsks() {
  // The first two keys have 12 and 255 bytes, the shortest and longest the adapter accepts.
  std::vector<Bytes> out = {text("twelve bytes"), Bytes(255, 0xA5), text("a pre-shared key of the test")};
  for (int i = 0; i < 200; ++i) out.push_back(text("psk number " + std::to_string(i)));
  return out;
}

TEST(Profile, DeterministicAndWithinRanges) {
  for (const Bytes& psk : somePsks()) {
    Profile p = NewProfile(psk);
    // Names the key in a failure message, as the range checks themselves print at most the value.
    SCOPED_TRACE(std::string(psk.begin(), psk.end()));
    expectInRange(p);
    Profile again = NewProfile(psk);
    EXPECT_EQ(p.namespaces, again.namespaces);
    EXPECT_EQ(p.saltBlockLen, again.saltBlockLen);
    EXPECT_EQ(p.writeSeq, again.writeSeq);
  }
  // One byte apart: unrelated namespace values.
  Profile a = NewProfile(text("twelve bytes")), b = NewProfile(text("twelve byteS"));
  for (int n = 0; n < NsCount; ++n) EXPECT_NE(a.namespaces[n], b.namespaces[n]);
}

TEST(Profile, PerRecordDecisionsKeepTheirBounds) {
  for (const Bytes& psk : somePsks()) {
    Profile p = NewProfile(psk);
    // 7 and 8 lie on both sides of the largest possible writeFirst, and the last value is the
    // highest sequence number.
    for (uint32_t s : {0u, 1u, 2u, 7u, 8u, 100u, 65536u, 0xFFFFFFFFu}) {
      int64_t prefix = p.recordPrefixLen(s);
      EXPECT_TRUE(prefix >= p.prefixMinRecord && prefix <= p.prefixMaxRecord);
      // Zero makes chunkPayloadLimit start from chunkInitial; 20000 lies above every chunkMax, so
      // the upper clamp is needed.
      for (int64_t size : {0, 1, 64, 1000, 8192, 20000}) {
        int64_t l = p.chunkPayloadLimit(s, size);
        EXPECT_TRUE(l >= 64 && l <= p.chunkMax) << l;
      }
      // 1459 is the last size that writeTarget may raise; from 1460 on it returns the size itself,
      // with 70000 cut to 65535.
      for (int64_t size : {0, 23, 100, 700, 1459, 1460, 5000, 70000}) {
        int64_t t = p.writeTarget(s, size);
        if (size >= 1460)
          EXPECT_EQ(t, std::min<int64_t>(size, 65535));
        else
          EXPECT_TRUE(t >= size || t == 65535) << size << " " << t;
      }
      for (int64_t n : {0, 1, 100, 5000}) {
        int64_t q = p.paddingLen(s, n, prefix, 0, 0);
        EXPECT_TRUE(q >= 0 && q <= 65535);
      }
    }
    // The first record: cover of at least max(192, ceil((n + 55) / 3))
    // (39 / 3 without payload) unless capped at padMax + 730.
    const int64_t k = p.saltBlockLen, f = k - 16, prefix = p.recordPrefixLen(0);
    for (int64_t n : {0, 1, 100, 600, 768, 3000, 65535}) {
      int64_t q = p.paddingLen(0, n, prefix, f, k);
      // For n = 100 the quotient is 157 / 3 = 52, so the floor of 192 applies. For n = 65535 it is
      // 21864, far beyond the cap, so there the padding must equal padMax + 730.
      int64_t need = std::max<int64_t>(192, ((n ? n + 55 : 39) + 2) / 3);
      EXPECT_TRUE(f + prefix + q >= need || q == p.padMax + 730) << n << " " << q;
    }
  }
}

TEST(CoverBytes, GeneratorsKeepTheirClasses) {
  Profile p = NewProfile(text("cover bytes of the test"));
  Bytes empty;
  // An empty span must return before a generator is chosen.
  p.fillPadding(1, empty);
  EXPECT_TRUE(empty.empty());
  Bytes b(4096);
  // Setting the generator directly reaches this branch whatever the key drew.
  p.generator = 1;
  p.fillPadding(3, b);
  // The accepted values join the generator's three classes: printable ASCII, 0x80 to 0xBF and 0xC0
  // to 0xFF.
  for (uint8_t c : b) EXPECT_TRUE((c >= 0x20 && c <= 0x7E) || c >= 0x80) << int(c);
  p.generator = 2;
  p.fillPadding(4, b);
  for (uint8_t c : b) EXPECT_LE(c & 15, 9) << int(c);
  // Generator 0: a 30 percent weight is class (240 + 50) / 100 = 2: every
  // byte has exactly two one-bits; the class follows the weight.
  p.generator = 0;
  for (auto [w, bits] : std::vector<std::pair<uint32_t, int>>{{30, 2}, {37, 3}, {50, 4}, {63, 5}, {70, 6}}) {
    // Equal bounds make the modulus 1, so the drawn weight is exactly w. The weights also test
    // rounding: 63 gives (504 + 50) / 100 = 5.
    p.bitMin = p.bitMax = w;
    p.fillPadding(5, b);
    for (uint8_t c : b) ASSERT_EQ(std::popcount(c), bits) << w;
  }
  // Generator 3 and index: deterministic per index, different between.
  p.generator = 3;
  Bytes x(300), y(300), z(300);
  p.fillPadding(9, x);
  p.fillPadding(9, y);
  p.fillPadding(10, z);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
}

TEST(Mixing, TwiceRestoresBothBuffersInEveryMode) {
  Profile p = NewProfile(text("mixing of the test"));
  for (uint32_t mode = 0; mode < 3; ++mode) {
    for (uint32_t rounds = 1; rounds <= 3; ++rounds) {
      p.mixMode = mode;
      p.mixRounds = rounds;
      // The pairs cover an empty padding, a padding shorter than the payload, the reverse, and
      // equal lengths; just the shorter length takes part in the exchange.
      for (auto [na, nb] : std::vector<std::pair<size_t, size_t>>{{0, 40}, {10, 300}, {500, 17}, {200, 200}}) {
        Bytes a(na), b(nb);
        // At the same index the two buffers differ by 127 modulo 256, so a swap always changes
        // both bytes and cannot go unnoticed.
        std::iota(a.begin(), a.end(), uint8_t(1));
        std::iota(b.begin(), b.end(), uint8_t(128));
        Bytes a0 = a, b0 = b;
        p.mixPaddingPayload(7, a, b);
        if (na == 0) { EXPECT_EQ(b, b0); }
        // Long enough for any stride and a whole block.
        if (std::min(na, nb) >= 128) { EXPECT_NE(b, b0) << mode; }
        // The sequence number must be the same 7 as before, because mode 2 draws its starting
        // position from it.
        p.mixPaddingPayload(7, a, b);
        EXPECT_EQ(a, a0);
        EXPECT_EQ(b, b0);
      }
    }
  }
}

TEST(SaltBlock, SaltComesBackForEveryBlockLength) {
  Profile p = NewProfile(text("salt block of the test"));
  const uint8_t salt[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255};
  for (int64_t len = 32; len <= 144; ++len) {
    // Zero rounds is outside the derived range, but saltPlaces treats it as one round, so the salt
    // must still come back.
    for (uint32_t rounds : {0u, 1u, 4u}) {
      p.saltBlockLen = len;
      p.mixRoundsHandshake = rounds;
      Bytes block(static_cast<size_t>(len)), cover(static_cast<size_t>(len));
      // Both buffers get identical cover bytes, as index and length are the same; the second stays
      // untouched for comparison.
      p.fillPadding(kSaltBlockIndex, block);
      p.fillPadding(kSaltBlockIndex, cover);
      p.writeSaltBlock(salt, block);
      auto back = p.extractSalt(block);
      ASSERT_TRUE(std::equal(back.begin(), back.end(), salt)) << len;
      // Sixteen places changed at most; the rest are the cover bytes.
      int same = 0;
      // A masked salt byte can equal the cover byte it replaces, so the count may exceed len - 16
      // but must not fall below it; for a 32-byte block at least 16 must match.
      for (size_t i = 0; i < block.size(); ++i) same += block[i] == cover[i];
      EXPECT_GE(same, len - 16);
    }
  }
}

}  // namespace
}  // namespace zantor::protocol::snell::snellv6
