// The field multiplication is the portable constant-time one: 64-bit
// carry-less products built from integer multiplications with every fourth
// bit kept (so no carry reaches a kept bit), the high halves from the
// bit-reversed operands, Karatsuba over the 128-bit halves, and the
// Montgomery-style reduction by x^128 + x^127 + x^126 + x^121 + 1 that makes
// the result a * b * x^-128, as POLYVAL defines its product.
#include "platform/crypto/polyval.h"

#include <openssl/crypto.h>

#include <cstring>

namespace zantor::platform::crypto::internal {

namespace {

uint64_t load64le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
uint64_t load64be(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
void store64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
void store64be(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}

// Low 64 bits of the carry-less product.
uint64_t bmul64(uint64_t x, uint64_t y) {
  const uint64_t m0 = 0x1111111111111111, m1 = 0x2222222222222222, m2 = 0x4444444444444444,
                 m3 = 0x8888888888888888;
  uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
  uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
  uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

uint64_t rev64(uint64_t x) {
  x = ((x & 0x5555555555555555) << 1) | ((x >> 1) & 0x5555555555555555);
  x = ((x & 0x3333333333333333) << 2) | ((x >> 2) & 0x3333333333333333);
  x = ((x & 0x0F0F0F0F0F0F0F0F) << 4) | ((x >> 4) & 0x0F0F0F0F0F0F0F0F);
  return __builtin_bswap64(x);
}

}  // namespace

Polyval::Polyval(const uint8_t key[16]) : h0_(load64le(key)), h1_(load64le(key + 8)) {}

Polyval::~Polyval() {
  OPENSSL_cleanse(&h0_, sizeof h0_);
  OPENSSL_cleanse(&h1_, sizeof h1_);
}

void Polyval::block(uint64_t lo, uint64_t hi) {
  uint64_t y0 = s0_ ^ lo, y1 = s1_ ^ hi;
  uint64_t h0 = h0_, h1 = h1_, h2 = h0 ^ h1, y2 = y0 ^ y1;
  uint64_t h0r = rev64(h0), h1r = rev64(h1), h2r = rev64(h2);
  uint64_t y0r = rev64(y0), y1r = rev64(y1), y2r = rev64(y2);
  uint64_t z0 = bmul64(y0, h0), z1 = bmul64(y1, h1), z2 = bmul64(y2, h2);
  uint64_t z0h = bmul64(y0r, h0r), z1h = bmul64(y1r, h1r), z2h = bmul64(y2r, h2r);
  z2 ^= z0 ^ z1;
  z2h ^= z0h ^ z1h;
  z0h = rev64(z0h) >> 1;
  z1h = rev64(z1h) >> 1;
  z2h = rev64(z2h) >> 1;
  uint64_t v0 = z0, v1 = z0h ^ z2, v2 = z1 ^ z2h, v3 = z1h;
  v2 ^= v0 ^ (v0 >> 1) ^ (v0 >> 2) ^ (v0 >> 7);
  v1 ^= (v0 << 63) ^ (v0 << 62) ^ (v0 << 57);
  v3 ^= v1 ^ (v1 >> 1) ^ (v1 >> 2) ^ (v1 >> 7);
  v2 ^= (v1 << 63) ^ (v1 << 62) ^ (v1 << 57);
  s0_ = v2;
  s1_ = v3;
}

void Polyval::Update(const uint8_t* data, size_t len) {
  for (; len >= 16; data += 16, len -= 16) block(load64le(data), load64le(data + 8));
  if (len) {
    uint8_t last[16] = {};
    std::memcpy(last, data, len);
    block(load64le(last), load64le(last + 8));
  }
}

void Polyval::Sum(uint8_t out[16]) const {
  store64le(out, s0_);
  store64le(out + 8, s1_);
}

// GHASH's key H becomes mulX_POLYVAL(ByteReverse(H)).
Ghash::Ghash(const uint8_t key[16]) {
  uint64_t lo = load64be(key + 8), hi = load64be(key);
  uint64_t carry = hi >> 63;
  hi = hi << 1 | lo >> 63;
  lo <<= 1;
  // x^128 = x^127 + x^126 + x^121 + 1 in POLYVAL's field; mask, no branch.
  uint64_t mask = 0 - carry;
  hi ^= mask & 0xC200000000000000;
  lo ^= mask & 1;
  p_.h0_ = lo;
  p_.h1_ = hi;
}

void Ghash::Update(const uint8_t* data, size_t len) {
  for (; len >= 16; data += 16, len -= 16) p_.block(load64be(data + 8), load64be(data));
  if (len) {
    uint8_t last[16] = {};
    std::memcpy(last, data, len);
    p_.block(load64be(last + 8), load64be(last));
  }
}

void Ghash::Sum(uint8_t out[16]) const {
  store64be(out, p_.s1_);
  store64be(out + 8, p_.s0_);
}

}  // namespace zantor::platform::crypto::internal
