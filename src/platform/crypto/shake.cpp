/*
 * Computes SHAKE128 as a sponge: input bytes are XORed into the first 168 bytes of a 200-byte
 * state, which is permuted each time they fill up, and output is read from those same bytes. One
 * position counter serves both phases, so the first Read pads the input, permutes and resets the
 * counter before any byte comes out.
 */
#include "platform/crypto/shake.h"

namespace zantor::platform::crypto {

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Rotation offsets and lane order of the combined rho and pi steps.
constexpr int kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                          27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

inline uint64_t rotl64(uint64_t x, int n) {
  return (x << n) | (x >> (64 - n));
}

}  // namespace

void KeccakF1600(std::array<uint64_t, 25>& a) {
  for (uint64_t rc : kRoundConstants) {
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // The 24 targets form one cycle, so a single saved lane is enough and lane 0 stays put. The
    // first step writes lane 1, rotated by 1, into lane 10.
    uint64_t t = a[1];
    for (int i = 0; i < 24; ++i) {
      uint64_t next = a[kPi[i]];
      a[kPi[i]] = rotl64(t, kRho[i]);
      t = next;
    }
    for (int y = 0; y < 25; y += 5) {
      // Each new lane needs the old values of the two lanes after it, hence the copy.
      uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= rc;
  }
}

void Shake128::absorbByte(uint8_t b, size_t pos) {
  // Position 10 lands in lane 1, shifted left by 16 bits.
  st_[pos / 8] ^= uint64_t(b) << (8 * (pos % 8));
}

void Shake128::Write(std::span<const uint8_t> p) {
  for (uint8_t b : p) {
    absorbByte(b, pos_++);
    if (pos_ == Rate) {
      KeccakF1600(st_);
      pos_ = 0;
    }
  }
}

void Shake128::finish() {
  // The SHAKE domain bits 1111 and the first pad bit, then the last pad bit.
  absorbByte(0x1f, pos_);
  // With pos_ at 167 both pad values meet in one byte, which XOR turns into 0x9f.
  absorbByte(0x80, Rate - 1);
  KeccakF1600(st_);
  pos_ = 0;
  squeezing_ = true;
}

void Shake128::Read(std::span<uint8_t> out) {
  if (!squeezing_) finish();
  for (uint8_t& b : out) {
    if (pos_ == Rate) {
      KeccakF1600(st_);
      pos_ = 0;
    }
    b = uint8_t(st_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
  }
}

uint16_t Shake128::NextUint16() {
  uint8_t b[2];
  Read(b);
  return uint16_t(b[0] << 8 | b[1]);
}

}  // namespace zantor::platform::crypto
