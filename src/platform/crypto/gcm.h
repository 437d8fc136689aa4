// GCM (NIST SP 800-38D) around any 128-bit block cipher, for the ciphers
// that libcrypto has no GCM mode for (LEA). Only the forms used here: a
// 12-byte nonce (J0 = nonce || 1) and a 16-byte tag. Internal to
// platform/crypto; the tests also run it around AES to check it against
// libcrypto's GCM.
#pragma once

#include <openssl/crypto.h>

#include <cstring>

#include "platform/crypto/aead_core.h"
#include "platform/crypto/polyval.h"

namespace zantor::platform::crypto::internal {

// B has EncryptBlocks(uint8_t* out, const uint8_t* in, size_t blocks), with
// out == in allowed.
template <class B>
class Gcm final : public AeadCore {
 public:
  explicit Gcm(B block) : b_(std::move(block)) {
    uint8_t zero[16] = {};
    b_.EncryptBlocks(h_, zero, 1);
  }
  ~Gcm() override { OPENSSL_cleanse(h_, sizeof h_); }

  bool Seal(uint8_t* out, ByteView nonce, ByteView pt, ByteView ad) override {
    uint8_t j0[16];
    counter0(j0, nonce);
    ctr(out, pt.data(), pt.size(), j0);
    tag(out + pt.size(), j0, out, pt.size(), ad);
    return true;
  }

  bool Open(uint8_t* out, ByteView nonce, ByteView ct, const uint8_t want[16], ByteView ad) override {
    uint8_t j0[16], got[16];
    counter0(j0, nonce);
    tag(got, j0, ct.data(), ct.size(), ad);
    if (CRYPTO_memcmp(got, want, 16) != 0) return false;
    ctr(out, ct.data(), ct.size(), j0);
    return true;
  }

 private:
  static void counter0(uint8_t j0[16], ByteView nonce) {
    std::memcpy(j0, nonce.data(), 12);
    j0[12] = j0[13] = j0[14] = 0;
    j0[15] = 1;
  }

  // The payload's counter blocks start at J0 + 1; the counter is the last
  // 32 bits, big-endian, wrapping.
  void ctr(uint8_t* out, const uint8_t* in, size_t n, const uint8_t j0[16]) {
    uint32_t c = uint32_t(j0[12]) << 24 | uint32_t(j0[13]) << 16 | uint32_t(j0[14]) << 8 | j0[15];
    constexpr size_t kBatch = 32;
    uint8_t ks[16 * kBatch];
    for (size_t off = 0; off < n; off += sizeof ks) {
      size_t len = std::min(sizeof ks, n - off), nb = (len + 15) / 16;
      for (size_t i = 0; i < nb; i++) {
        uint8_t* blk = ks + 16 * i;
        std::memcpy(blk, j0, 12);
        ++c;
        blk[12] = uint8_t(c >> 24);
        blk[13] = uint8_t(c >> 16);
        blk[14] = uint8_t(c >> 8);
        blk[15] = uint8_t(c);
      }
      b_.EncryptBlocks(ks, ks, nb);
      for (size_t i = 0; i < len; i++) out[off + i] = in[off + i] ^ ks[i];
    }
    OPENSSL_cleanse(ks, sizeof ks);
  }

  void tag(uint8_t out[16], const uint8_t j0[16], const uint8_t* ct, size_t ctLen, ByteView ad) {
    Ghash g(h_);
    g.Update(ad.data(), ad.size());
    g.Update(ct, ctLen);
    uint8_t lens[16];
    uint64_t a = uint64_t(ad.size()) * 8, c = uint64_t(ctLen) * 8;
    for (int i = 0; i < 8; i++) {
      lens[7 - i] = uint8_t(a >> (8 * i));
      lens[15 - i] = uint8_t(c >> (8 * i));
    }
    g.Update(lens, 16);
    uint8_t s[16], e[16];
    g.Sum(s);
    b_.EncryptBlocks(e, j0, 1);
    for (int i = 0; i < 16; i++) out[i] = s[i] ^ e[i];
  }

  B b_;
  uint8_t h_[16];
};

}  // namespace zantor::platform::crypto::internal
