// LEA as the Korean standard KS X 3246 ("128-bit block cipher LEA", KISA's
// standard of 2013, TTAK.KO-12.0223) defines it: 128-bit blocks as
// four little-endian 32-bit words, 24, 28 or 32 rounds for 128-, 192- and
// 256-bit keys, the key schedule from the eight constants delta[i] with its
// rotations by 1, 3, 6, 11, 13 and 17, and the round
//   X0' = ROL9((X0 ^ RK0) + (X1 ^ RK1)), X1' = ROR5((X1 ^ RK2) + (X2 ^ RK3)),
//   X2' = ROR3((X2 ^ RK4) + (X3 ^ RK5)), X3' = X0.
// Only encryption is needed: the rows run it in counter mode (GCM).
// Additions, rotations and xors only, so it has no table to leak timing.
#include "platform/crypto/lea.h"

#include <openssl/crypto.h>

#include <memory>

#include "platform/crypto/aead_core.h"
#include "platform/crypto/gcm.h"

namespace zantor::platform::crypto::internal {

namespace {

constexpr uint32_t kDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};

inline uint32_t rol(uint32_t x, unsigned n) {
  n &= 31;
  return n ? (x << n | x >> (32 - n)) : x;
}
inline uint32_t ror(uint32_t x, unsigned n) {
  return rol(x, 32 - (n & 31));
}
inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

Lea::~Lea() {
  OPENSSL_cleanse(rk_, sizeof rk_);
}

bool Lea::SetKey(std::span<const uint8_t> key) {
  uint32_t t[8];
  const size_t words = key.size() / 4;
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return false;
  for (size_t i = 0; i < words; i++) t[i] = load32(key.data() + 4 * i);
  static constexpr unsigned kRot[6] = {1, 3, 6, 11, 13, 17};
  if (words == 4) {
    rounds_ = 24;
    for (unsigned i = 0; i < 24; i++) {
      uint32_t d = kDelta[i % 4];
      for (unsigned j = 0; j < 4; j++) t[j] = rol(t[j] + rol(d, i + j), kRot[j]);
      uint32_t* rk = rk_[i];
      rk[0] = t[0], rk[1] = t[1], rk[2] = t[2], rk[3] = t[1], rk[4] = t[3], rk[5] = t[1];
    }
  } else if (words == 6) {
    rounds_ = 28;
    for (unsigned i = 0; i < 28; i++) {
      uint32_t d = kDelta[i % 6];
      for (unsigned j = 0; j < 6; j++) rk_[i][j] = t[j] = rol(t[j] + rol(d, i + j), kRot[j]);
    }
  } else {
    rounds_ = 32;
    for (unsigned i = 0; i < 32; i++) {
      uint32_t d = kDelta[i % 8];
      for (unsigned j = 0; j < 6; j++) {
        uint32_t& w = t[(6 * i + j) % 8];
        rk_[i][j] = w = rol(w + rol(d, i + j), kRot[j]);
      }
    }
  }
  OPENSSL_cleanse(t, sizeof t);
  return true;
}

void Lea::EncryptBlocks(uint8_t* out, const uint8_t* in, size_t blocks) const {
  for (size_t b = 0; b < blocks; b++, in += 16, out += 16) {
    uint32_t x0 = load32(in), x1 = load32(in + 4), x2 = load32(in + 8), x3 = load32(in + 12);
    for (int i = 0; i < rounds_; i++) {
      const uint32_t* rk = rk_[i];
      uint32_t n0 = rol((x0 ^ rk[0]) + (x1 ^ rk[1]), 9);
      uint32_t n1 = ror((x1 ^ rk[2]) + (x2 ^ rk[3]), 5);
      uint32_t n2 = ror((x2 ^ rk[4]) + (x3 ^ rk[5]), 3);
      x3 = x0;
      x0 = n0;
      x1 = n1;
      x2 = n2;
    }
    store32(out, x0);
    store32(out + 4, x1);
    store32(out + 8, x2);
    store32(out + 12, x3);
  }
}

std::unique_ptr<AeadCore> NewLeaGcm(ByteView key) {
  Lea lea;
  if (!lea.SetKey(key)) return nullptr;
  return std::make_unique<Gcm<Lea>>(lea);
}

}  // namespace zantor::platform::crypto::internal
