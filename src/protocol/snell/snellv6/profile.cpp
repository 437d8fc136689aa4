/*
 * Turns a pre-shared key into the numbers and bytes that shape version 6 records. NewProfile
 * hashes the key into seven namespace values and draws the fixed parameters from them; the
 * per-record methods then combine those parameters with fresh draws keyed by sequence number. No
 * draw keeps state, so equal arguments give equal results in whatever order records are handled.
 * Two ends therefore agree only while their kinds, moduli and clamps match exactly.
 */
#include "protocol/snell/snellv6/profile.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/crypto/blake2b.h"
#include "protocol/snell/snellv6/constants.h"

namespace zantor::protocol::snell::snellv6 {

using namespace wire;

namespace {

uint64_t le64(const uint8_t* b) {
  uint64_t v = 0;
  // Starts at the highest byte, so the value is little-endian on every host.
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

}  // namespace

uint32_t Profile::prf32(Namespace ns, uint32_t kind, uint64_t index, uint64_t extra) const {
  // Unsigned arithmetic wraps modulo 2^64 by design; index and extra use different multipliers, so
  // swapping them gives another draw.
  return Fold32(Finalise(namespaces[ns] ^ (extra * kC1 + kC2) ^ (uint64_t(kind) * kGamma) ^ (index * kC3 - kC4)));
}

uint32_t Profile::prfStatic(Namespace ns, uint32_t kind, uint64_t index) const {
  return Fold32(Finalise(namespaces[ns] ^ (index * kC1 + kC2) ^ (uint64_t(kind) * kGamma) ^ kC5));
}

void Profile::prfBytes(Namespace ns, uint32_t kind, uint64_t index, std::span<uint8_t> out) const {
  // The length is part of the state: asking for 10 bytes does not give the first 10 of a 20-byte
  // draw, so both calls must use the same size.
  uint64_t state = namespaces[ns] ^ (index * kC6 - kC7) ^ (uint64_t(kind) * kC8) ^ (uint64_t(out.size()) * kC9 + kC10);
  for (size_t at = 0; at < out.size(); at += 8) {
    state += kGamma;
    uint64_t w = Finalise(state);
    // The last word may be cut: 10 bytes take eight from the first word and the low two from the
    // second.
    for (size_t i = 0; i < 8 && at + i < out.size(); ++i) out[at + i] = uint8_t(w >> (8 * i));
  }
}

Profile NewProfile(std::span<const uint8_t> psk) {
  Profile p;
  // The length leaves out the literal's terminating zero, which must not enter the digest.
  auto d = platform::crypto::Blake2b256(
      {std::span(reinterpret_cast<const uint8_t*>(kProfileSeed), sizeof kProfileSeed - 1), psk});
  const uint64_t w0 = le64(&d[0]), w1 = le64(&d[8]), w2 = le64(&d[16]), w3 = le64(&d[24]);
  const uint64_t keyed = w0 ^ (w1 + kGamma) ^ std::rotl(w2, int(kRho1)) ^ std::rotl(w3, int(kRho2));
  const uint32_t labels[NsCount] = {kLabelProfile, kLabelPrefix, kLabelMotif, kLabelSalt,
                                    kLabelMix,     kLabelChunk,  kLabelWrite};
  const uint64_t words[NsCount] = {kWordProfile, kWordPrefix, kWordMotif, kWordSalt, kWordMix, kWordChunk, kWordWrite};
  // Must run before the first draw below, because prfStatic reads these values.
  for (int n = 0; n < NsCount; ++n) p.namespaces[n] = Finalise((uint64_t(labels[n]) * kM) ^ (words[n] - kA) ^ keyed);

  auto draw = [&](Namespace ns, uint32_t kind) { return p.prfStatic(ns, kind, 0); };
  p.generator = draw(NsProfile, kKindGenerator) & 3;
  const uint32_t d2 = draw(NsProfile, kKindPadMin);
  p.padMin = 24 + d2 % 137;
  // Reusing d2 keeps padMax above padMin, so the modulus in paddingLen stays positive. With d2 %
  // 137 = 100 and a second draw of 300, padMin is 124 and padMax 584; a draw of 800 would give
  // 1084, cut to 730.
  p.padMax = std::min<int64_t>(d2 % 137 + draw(NsProfile, kKindPadMax) % 801 + 184, 730);
  p.padMaxHeadroom = p.padMax + kMaxPadGrowth;
  p.padCount = 2 + draw(NsProfile, kKindPadCount) % 7;
  p.padInterval = 2 + draw(NsProfile, kKindPadInterval) % 10;
  p.smallLimit = 96 + draw(NsProfile, kKindSmallLimit) % 673;
  p.bitMin = 24 + draw(NsProfile, kKindBitMin) % 18;
  p.bitMax = 58 + draw(NsProfile, kKindBitMax) % 19;

  const int64_t x = draw(NsPrefix, kKindPrefixBase) % 73;
  // Both bounds share x, which keeps the maximum at least 16 above the minimum even after the cut
  // to 128.
  p.prefixMaxRecord = std::min<int64_t>(x + draw(NsPrefix, kKindPrefixSpan) % 145 + 24, 128);
  p.prefixMinRecord = std::min<int64_t>(x + 8, p.prefixMaxRecord);
  p.recordPrefixMax = p.prefixMaxRecord;

  p.mixMode = draw(NsMix, kKindMixMode) % 3;
  p.mixRounds = 1 + draw(NsMix, kKindMixRounds) % 3;
  p.mixStride = 2 + draw(NsMix, kKindMixStride) % 12;
  p.mixOffsetBase = draw(NsMix, kKindMixOffsetBase) & 15;
  p.mixBlock = 8 + draw(NsMix, kKindMixBlock) % 57;

  p.chunkPolicy = draw(NsChunk, kKindChunkPolicy) % 3;
  p.chunkInitial = 512 + draw(NsChunk, kKindChunkInitial) % 949;
  p.firstRecordCap =
      std::max<int64_t>(std::min<int64_t>({p.chunkInitial, 768, 256 + draw(NsChunk, kKindFirstRecordCap) % 513}), 256);
  p.chunkMax = 8192 + (draw(NsChunk, kKindChunkMax) & 0x1FFF);
  p.chunkStep = std::min<int64_t>(1024 + draw(NsChunk, kKindChunkStep) % 3073, 2920);
  p.chunkJitter = std::min<int64_t>(16 + draw(NsChunk, kKindChunkJitter) % 177, 182);

  p.idleResetSec = 12 + draw(NsProfile, kKindIdleReset) % 79;

  p.writePolicy = draw(NsWrite, kKindWritePolicy) % 3;
  p.writeFirst = 4 + draw(NsWrite, kKindWriteFirst) % 5;
  p.writeJitter = 8 + draw(NsWrite, kKindWriteJitter) % 89;
  p.writeJitterPct = 8 + draw(NsWrite, kKindWriteJitterPct) % 41;

  p.g1 = 24 + draw(NsProfile, kKindG1) % 105;
  p.g2 = 16 + draw(NsProfile, kKindG2) % 81;
  p.g3 = 16 + draw(NsProfile, kKindG3) % 81;
  p.g4 = draw(NsProfile, kKindG4) % 10;
  p.g5 = 1 + (draw(NsProfile, kKindG5) & 7);
  p.g6 = 7 + draw(NsProfile, kKindG6) % 17;

  const int64_t y = draw(NsPrefix, kKindSaltBase) % 81;
  const int64_t hi = std::min<int64_t>(32 + y + draw(NsPrefix, kKindSaltSpan) % 145, 128);
  const int64_t lo = std::min<int64_t>(16 + y, hi);
  // The length is 16 places for the salt plus a filler between lo and hi. With y = 10 and a span
  // of 50, lo is 26 and hi 92; a pick of 5 modulo 67 gives 16 + 26 + 5 = 47. The largest result,
  // 144, is the size of the table in saltPlaces.
  p.saltBlockLen = 16 + lo + int64_t(uint64_t(draw(NsPrefix, kKindSaltPick)) % uint64_t(hi - lo + 1));

  p.mixRoundsHandshake = 1 + (draw(NsMix, kKindMixRoundsHandshake) & 3);
  p.mixStrideHandshake = 17 + draw(NsMix, kKindMixStrideHandshake) % 235;

  for (uint64_t i = 0; i < 8; ++i) {
    // Needs chunkMax, set above; the modulus makes chunkMax itself a possible bucket.
    p.chunkBuckets[i] = 4096 + p.prfStatic(NsChunk, kKindChunkBuckets, i) % uint32_t(p.chunkMax - 4095);
    p.writeBuckets[i] = 320 + p.prfStatic(NsWrite, kKindWriteBuckets, i) % 1141;
    p.writeSeq[i] = 360 + p.prfStatic(NsWrite, kKindWriteSeq, i) % 1101;
  }
  return p;
}

// Per-record decisions.

int64_t Profile::recordPrefixLen(uint32_t s) const {
  return prefixMinRecord + prf32(NsPrefix, kKindPrefixLen, s, 0) % uint32_t(prefixMaxRecord - prefixMinRecord + 1);
}

int64_t Profile::chunkPayloadLimit(uint32_t s, int64_t size) const {
  // Zero stands for no size yet and starts from chunkInitial. Policy 0 then keeps the size, 1
  // replaces it with a bucket and 2 moves it by up to chunkJitter either way: 1000 with a jitter
  // of 20 ends in 980 to 1020.
  if (size == 0) size = chunkInitial;
  if (chunkPolicy == 1) {
    size = chunkBuckets[prf32(NsChunk, kKindChunkBucket, s, uint64_t(size)) & 7];
  } else if (chunkPolicy == 2) {
    size += int64_t(prf32(NsChunk, kKindChunkJitterDraw, s, uint64_t(size)) % uint32_t(2 * chunkJitter + 1)) - chunkJitter;
  }
  return std::max<int64_t>(std::min(size, chunkMax), 64);
}

int64_t Profile::writeTarget(uint32_t s, int64_t size) const {
  if (size > 1459) return std::min<int64_t>(size, 65535);
  // writeFirst is at most 8, which keeps s inside writeSeq.
  int64_t b = s < writeFirst ? writeSeq[s] : writeBuckets[prf32(NsWrite, kKindWriteBucket, s, uint64_t(size)) & 7];
  if (writePolicy == 2) {
    b += int64_t(prf32(NsWrite, kKindWriteJitterDraw, s, 0) % uint32_t(2 * writeJitter + 1)) - writeJitter;
    if (b < 1) b = 1;
  }
  // For size 1000 and 20 percent, j is 200; a base of 900 then becomes 800 or 1100, depending on
  // the low bit of the next draw.
  const int64_t j = std::min<int64_t>(size * writeJitterPct / 100, kMaxPadGrowth);
  int64_t t;
  if (prf32(NsWrite, kKindWriteBucket, s, uint64_t(j)) & 1)
    t = b > j / 2 ? b - j / 2 : b;
  else
    t = std::min<int64_t>(b + j, 65535);
  // Raises a target that is below the record's size. From 800 for size 1000, a bucket of 1200 is
  // taken at once, while a bucket of 700 adds padMax instead. Each pass increases t, so the loop
  // ends.
  while (t >= 0 && t < size) {
    int64_t c = writeBuckets[prf32(NsWrite, kKindWriteSearch, s, uint64_t(t)) & 7];
    if (t < c) {
      t = c;
    } else {
      t += padMax;
      if (t > 65535) return 65535;
    }
  }
  return t;
}

int64_t Profile::paddingLen(uint32_t s, int64_t n, int64_t p, int64_t f, int64_t k) const {
  int64_t pad = 0;
  // padCount is at least 2, so a direction's first two records are always padded.
  if (s < padCount || (n >= 1 && n <= smallLimit) || s % padInterval == 0)
    pad = padMin + prf32(NsPrefix, kKindPadding, s, uint64_t(n)) % uint32_t(padMax - padMin + 1);
  const int64_t size = (n > 0 ? 16 : 0) + n + p + k + pad + 23;
  // Growth stops at kMaxPadGrowth, so the target may be missed: from 300 toward 1200 only 730
  // bytes are added.
  if (int64_t target = writeTarget(s, size); target > size) pad += std::min(target - size, kMaxPadGrowth);
  if (k > 0) {
    // Adding 2 before dividing by 3 rounds up. For n = 600 the need is 657 / 3 = 219; filler and
    // prefix count toward it, so f = 20 and p = 30 leave 169 for the padding.
    const int64_t need = std::max<int64_t>(192, ((n > 0 ? n + 55 : 39) + 2) / 3);
    if (need > pad + f + p) {
      int64_t candidate = std::min(need - f - p, padMax + kMaxPadGrowth);
      if (candidate <= 65534) pad = candidate;
    }
  }
  return std::min<int64_t>(pad, 65535);
}

// Cover bytes.

void Profile::fillPadding(uint32_t index, std::span<uint8_t> b) const {
  if (b.empty()) return;
  // The generators below rewrite these keyed bytes in place, reading each one before replacing it.
  prfBytes(NsPrefix, kKindCover, index, b);
  switch (generator) {
    case 0: {
      const uint32_t w = bitMin + prf32(NsPrefix, kKindWeight, index, 0) % (bitMax - bitMin + 1);
      const uint32_t x = 8 * w;
      // Rounds the percentage to a whole number of one-bits in 8: a weight of 37 gives 296, and
      // 346 / 100 is 3.
      const int c = x <= 49 ? 1 : x > 749 ? 7 : int((x + 50) / 100);
      for (size_t i = 0; i < b.size(); ++i) {
        const uint32_t d = b[i];
        const uint8_t t = kWeightBytes[c][((d + i) ^ d) & 15];
        // Rotation varies the value but keeps its count of one-bits.
        b[i] = std::rotl(t, int(((d + i) ^ (d >> 4)) & 7));
      }
      break;
    }
    case 1: {
      const int64_t total = g1 + g2 + g3;
      for (size_t i = 0; i < b.size(); ++i) {
        // g1, g2 and g3 act as shares: with 50, 30 and 20, a remainder below 50 gives printable
        // ASCII, 50 to 79 gives 0x80 to 0xBF, and the rest 0xC0 to 0xFF.
        const int64_t d = b[i], q = d % total;
        if (q < g1)
          b[i] = uint8_t((d + int64_t(i)) % 256 % 95 + 32);
        else if (q < g1 + g2)
          b[i] = uint8_t(0x80 + ((d ^ int64_t(i)) & 0x3F));
        else
          b[i] = uint8_t(0xC0 + ((d + 7 * int64_t(i)) & 0x3F));
      }
      break;
    }
    case 2:
      for (size_t i = 0; i < b.size(); ++i) {
        const int64_t d = b[i], k = int64_t(i);
        // The low half is always a decimal digit: 0x5C at i = 1 with g4 = 3 becomes 0x96.
        b[i] = uint8_t(((d + 16 * (k & 3) + 0x30) & 0xF0) | ((g4 + (d & 15) + (k & 1)) % 10));
      }
      break;
    default: {
      uint8_t motif[32];
      prfBytes(NsMotif, kKindMotif, index, motif);
      // g5 is at most 8, so the period fits the 32 motif bytes. In a group of 10, places 0 to 6
      // come from the motif, 7 and 8 are ASCII digits and 9 keeps its drawn byte.
      const int64_t period = g5 ? 4 * g5 : 4, group = std::max<int64_t>(g6, 5);
      int64_t m = 0, e = 0;
      for (size_t i = 0; i < b.size(); ++i) {
        if (e < group - 3)
          b[i] = uint8_t(((g5 + 3) * int64_t(i)) % 256) ^ motif[m % 32];
        else if (e < group - 1)
          b[i] = uint8_t(0x30 + b[i] % 10);
        if (++m == period) m = 0;
        if (++e == group) e = 0;
      }
    }
  }
}

void Profile::mixPaddingPayload(uint32_t s, std::span<uint8_t> a, std::span<uint8_t> bp) const {
  const size_t n = std::min(a.size(), bp.size());
  if (n == 0) return;
  auto strided = [&](uint64_t start, uint64_t t) {
    // Swaps only between equal positions, so a byte ends up exchanged if an odd number of rounds
    // touch its position, and a second identical call undoes the first.
    for (uint64_t x = t == 1 ? 0 : start; x < n; x += t) std::swap(a[x], bp[x]);
  };
  for (uint32_t r = 0; r < mixRounds; ++r) {
    const uint64_t t = uint64_t(std::max<int64_t>(mixStride + int64_t(r % 3), 1));
    switch (mixMode) {
      case 0:
        strided(uint64_t(mixOffsetBase) % t, t);
        break;
      case 1: {
        const uint64_t k = uint64_t(mixBlock);
        // Odd rounds start one block later and take the blocks even rounds skip. With k = 16 and n
        // = 40, round 0 swaps 0 to 15 and round 1 swaps 16 to 31; an incomplete block is left
        // alone.
        for (uint64_t b = r % 2 ? k : 0; b + k <= n; b += 2 * k)
          for (uint64_t x = b; x < b + k; ++x) std::swap(a[x], bp[x]);
        break;
      }
      default:
        // The start depends on s, so undoing the exchange needs the same sequence number.
        strided((uint64_t(mixOffsetBase) + prf32(NsMix, kKindMixStart, s, r)) % t, t);
    }
  }
}

void Profile::saltPlaces(std::array<uint32_t, 16>& pos, std::array<uint8_t, 16>& mask) const {
  const uint64_t S = namespaces[NsSalt];
  const uint32_t L = uint32_t(saltBlockLen);
  std::array<uint8_t, 144> perm;
  for (uint32_t x = 0; x < L; ++x) perm[x] = uint8_t(x);
  const uint32_t rounds = mixRoundsHandshake ? mixRoundsHandshake : 1;
  for (uint64_t r = 0; r < rounds; ++r) {
    for (uint64_t j = 0; j < L; ++j) {
      const uint32_t v = Fold32(Finalise((S ^ (j * kC1 + kC2) ^ ((r + kQ) * kC3 - kC4)) ^ kC11));
      // Swapping only with places from j onward keeps perm a permutation, so the 16 positions
      // taken from it are distinct and no salt byte overwrites another.
      std::swap(perm[j], perm[j + v % (L - j)]);
    }
  }
  for (uint64_t x = 0; x < 16; ++x) {
    pos[x] = perm[x];
    mask[x] = uint8_t(Fold32(Finalise(S ^ (x * kC1 + kC2) ^ kC12))) ^ uint8_t(x * uint64_t(mixStrideHandshake));
  }
}

void Profile::writeSaltBlock(std::span<const uint8_t, 16> salt, std::span<uint8_t> block) const {
  std::array<uint32_t, 16> pos;
  std::array<uint8_t, 16> mask;
  saltPlaces(pos, mask);
  // Overwrites just 16 places, so the block must already hold its cover bytes; filling it
  // afterwards would destroy the salt.
  for (int x = 0; x < 16; ++x) block[pos[x]] = salt[x] ^ mask[x];
}

std::array<uint8_t, 16> Profile::extractSalt(std::span<const uint8_t> block) const {
  std::array<uint32_t, 16> pos;
  std::array<uint8_t, 16> mask;
  saltPlaces(pos, mask);
  std::array<uint8_t, 16> salt;
  for (int x = 0; x < 16; ++x) salt[x] = block[pos[x]] ^ mask[x];
  return salt;
}

}  // namespace zantor::protocol::snell::snellv6
