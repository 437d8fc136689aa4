// Rabbit as RFC 4503 (October 2006) specifies it: key setup (section 2.3),
// IV setup (2.4), counter and next-state functions (2.5, 2.6) and extraction
// (2.7). Bytes map to the RFC's integers little-endian: the first key byte
// is K[7..0], the first IV byte IV[7..0], and the first keystream byte of a
// block is S[7..0]. (The RFC's appendix prints keys and output blocks as
// numbers, most significant byte first, so its vectors read reversed.)
//
// rabbit128-poly1305 is the AEAD built on it here, in the manner of the
// ChaCha20-Poly1305 construction of RFC 8439 (section 2.8):
//   - the Rabbit stream is keyed with the 16-byte key and the 8-byte nonce
//     as IV;
//   - its first 32 bytes are the Poly1305 one-time key (Rabbit's 16-byte
//     output blocks 0 and 1, where ChaCha20 takes the first half of its
//     64-byte block 0);
//   - the payload is xored with the stream from byte 32 on;
//   - the tag is Poly1305 over the associated data zero-padded to 16 bytes,
//     the ciphertext zero-padded to 16 bytes, and the two lengths as 64-bit
//     little-endian integers, exactly as RFC 8439 lays out its input.
// The tag is 16 bytes and checked in constant time before anything is
// decrypted.
#include "platform/crypto/rabbit.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include <memory>

#include "platform/crypto/aead_core.h"
#include "platform/crypto/aead_internal.h"

namespace zantor::platform::crypto::internal {

namespace {

inline uint32_t rotl(uint32_t x, int n) {
  return x << n | x >> (32 - n);
}
inline uint32_t g(uint32_t u, uint32_t v) {
  uint64_t s = uint64_t(uint32_t(u + v)) * uint32_t(u + v);
  return uint32_t(s ^ (s >> 32));
}
inline uint32_t rabbitLoad32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void rabbitStore32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

constexpr uint32_t kA[8] = {0x4D34D34D, 0xD34D34D3, 0x34D34D34, 0x4D34D34D,
                            0xD34D34D3, 0x34D34D34, 0x4D34D34D, 0xD34D34D3};

}  // namespace

void Rabbit::next() {
  for (int j = 0; j < 8; j++) {
    uint64_t t = uint64_t(c_[j]) + kA[j] + carry_;
    carry_ = uint32_t(t >> 32);
    c_[j] = uint32_t(t);
  }
  uint32_t gg[8];
  for (int j = 0; j < 8; j++) gg[j] = g(x_[j], c_[j]);
  x_[0] = gg[0] + rotl(gg[7], 16) + rotl(gg[6], 16);
  x_[1] = gg[1] + rotl(gg[0], 8) + gg[7];
  x_[2] = gg[2] + rotl(gg[1], 16) + rotl(gg[0], 16);
  x_[3] = gg[3] + rotl(gg[2], 8) + gg[1];
  x_[4] = gg[4] + rotl(gg[3], 16) + rotl(gg[2], 16);
  x_[5] = gg[5] + rotl(gg[4], 8) + gg[3];
  x_[6] = gg[6] + rotl(gg[5], 16) + rotl(gg[4], 16);
  x_[7] = gg[7] + rotl(gg[6], 8) + gg[5];
}

Rabbit::Rabbit(const uint8_t key[16], const uint8_t* iv) {
  uint32_t k0 = rabbitLoad32(key), k1 = rabbitLoad32(key + 4), k2 = rabbitLoad32(key + 8), k3 = rabbitLoad32(key + 12);
  // Section 2.3 on 32-bit words: x_j and c_j are pairs of the 16-bit
  // subkeys k_0..k_7.
  x_[0] = k0;
  x_[2] = k1;
  x_[4] = k2;
  x_[6] = k3;
  x_[1] = k3 << 16 | k2 >> 16;
  x_[3] = k0 << 16 | k3 >> 16;
  x_[5] = k1 << 16 | k0 >> 16;
  x_[7] = k2 << 16 | k1 >> 16;
  c_[0] = rotl(k2, 16);
  c_[2] = rotl(k3, 16);
  c_[4] = rotl(k0, 16);
  c_[6] = rotl(k1, 16);
  c_[1] = (k0 & 0xFFFF0000) | (k1 & 0xFFFF);
  c_[3] = (k1 & 0xFFFF0000) | (k2 & 0xFFFF);
  c_[5] = (k2 & 0xFFFF0000) | (k3 & 0xFFFF);
  c_[7] = (k3 & 0xFFFF0000) | (k0 & 0xFFFF);
  carry_ = 0;
  for (int i = 0; i < 4; i++) next();
  for (int j = 0; j < 8; j++) c_[j] ^= x_[(j + 4) & 7];
  if (iv) {
    uint32_t i0 = rabbitLoad32(iv), i2 = rabbitLoad32(iv + 4);
    uint32_t i1 = (i0 >> 16) | (i2 & 0xFFFF0000), i3 = (i2 << 16) | (i0 & 0xFFFF);
    const uint32_t ivw[4] = {i0, i1, i2, i3};
    for (int j = 0; j < 8; j++) c_[j] ^= ivw[j & 3];
    for (int i = 0; i < 4; i++) next();
  }
}

Rabbit::~Rabbit() {
  OPENSSL_cleanse(x_, sizeof x_);
  OPENSSL_cleanse(c_, sizeof c_);
  OPENSSL_cleanse(block_, sizeof block_);
}

void Rabbit::extract() {
  next();
  rabbitStore32(block_, x_[0] ^ (x_[5] >> 16) ^ (x_[3] << 16));
  rabbitStore32(block_ + 4, x_[2] ^ (x_[7] >> 16) ^ (x_[5] << 16));
  rabbitStore32(block_ + 8, x_[4] ^ (x_[1] >> 16) ^ (x_[7] << 16));
  rabbitStore32(block_ + 12, x_[6] ^ (x_[3] >> 16) ^ (x_[1] << 16));
  used_ = 0;
}

void Rabbit::XorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) {
  while (n) {
    if (used_ == 16) extract();
    size_t take = std::min(n, 16 - used_);
    for (size_t i = 0; i < take; i++) dst[i] = src[i] ^ block_[used_ + i];
    used_ += take;
    dst += take;
    src += take;
    n -= take;
  }
}

namespace {

class RabbitPoly1305 final : public AeadCore {
 public:
  explicit RabbitPoly1305(ByteView key) { std::memcpy(key_, key.data(), 16); }
  ~RabbitPoly1305() override { OPENSSL_cleanse(key_, sizeof key_); }

  bool Seal(uint8_t* out, ByteView nonce, ByteView pt, ByteView ad) override {
    Rabbit r(key_, nonce.data());
    uint8_t polyKey[32] = {};
    r.XorKeyStream(polyKey, polyKey, 32);
    if (!pt.empty()) r.XorKeyStream(out, pt.data(), pt.size());
    Poly1305AeadTag(out + pt.size(), polyKey, ad, out, pt.size());
    OPENSSL_cleanse(polyKey, sizeof polyKey);
    return true;
  }

  bool Open(uint8_t* out, ByteView nonce, ByteView ct, const uint8_t want[16], ByteView ad) override {
    Rabbit r(key_, nonce.data());
    uint8_t polyKey[32] = {}, got[16];
    r.XorKeyStream(polyKey, polyKey, 32);
    Poly1305AeadTag(got, polyKey, ad, ct.data(), ct.size());
    OPENSSL_cleanse(polyKey, sizeof polyKey);
    if (crypto_verify_16(got, want) != 0) return false;
    if (!ct.empty()) r.XorKeyStream(out, ct.data(), ct.size());
    return true;
  }

 private:
  uint8_t key_[16];
};

}  // namespace

std::unique_ptr<AeadCore> NewRabbitPoly1305(ByteView key) {
  return std::make_unique<RabbitPoly1305>(key);
}

}  // namespace zantor::platform::crypto::internal
