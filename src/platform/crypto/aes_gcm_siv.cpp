// AES-GCM-SIV as RFC 8452 (April 2019) specifies it, for 16- and 32-byte
// keys, 12-byte nonces and 16-byte tags: per nonce, the key-generating key
// derives a POLYVAL key and a message key (section 4); the tag is the message
// key's encryption of POLYVAL over the padded associated data, the padded
// plaintext and the bit lengths, xored with the nonce and with its top bit
// cleared; the payload is AES-CTR from the tag with its top bit set and a
// 32-bit little-endian counter in its first word. Opening decrypts first and
// then checks the recomputed tag (in constant time), so a failed open wipes
// its output.
//
// The AES block runs on libcrypto's ECB (hardware AES where the CPU has it),
// many counter blocks per call.
#include <openssl/crypto.h>

#include <cstring>
#include <optional>

#include "platform/crypto/aead_core.h"
#include "platform/crypto/aes_block.h"
#include "platform/crypto/polyval.h"

namespace zantor::platform::crypto::internal {

namespace {

void put32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

class AesGcmSiv final : public AeadCore {
 public:
  bool Init(ByteView key) {
    keyLen_ = key.size();
    auto kgk = AesBlock::New(key);
    // The message key has the key's length; it is set per nonce.
    auto msg = AesBlock::New(key);
    if (!kgk || !msg) return false;
    kgk_.emplace(std::move(*kgk));
    msg_.emplace(std::move(*msg));
    return true;
  }

  bool Seal(uint8_t* out, ByteView nonce, ByteView pt, ByteView ad) override {
    uint8_t authKey[16], tag[16];
    // The tag covers the plaintext, so it is computed before an in-place
    // encryption overwrites it.
    if (!deriveKeys(nonce, authKey) || !computeTag(tag, authKey, nonce, pt.data(), pt.size(), ad) ||
        !ctr(out, pt.data(), pt.size(), tag))
      return false;
    std::memcpy(out + pt.size(), tag, 16);
    return true;
  }

  bool Open(uint8_t* out, ByteView nonce, ByteView ct, const uint8_t tag[16], ByteView ad) override {
    uint8_t authKey[16], want[16];
    bool ok = deriveKeys(nonce, authKey) && ctr(out, ct.data(), ct.size(), tag) &&
              computeTag(want, authKey, nonce, out, ct.size(), ad) && CRYPTO_memcmp(want, tag, 16) == 0;
    if (!ok) OPENSSL_cleanse(out, ct.size());
    return ok;
  }

 private:
  static bool ecb(const std::optional<AesBlock>& b, uint8_t* out, const uint8_t* in, size_t n) {
    b->EncryptBlocks(out, in, n / 16);
    return true;
  }

  // Section 4: the first 8 bytes of the encryptions of counter || nonce.
  bool deriveKeys(ByteView nonce, uint8_t authKey[16]) {
    const int blocks = keyLen_ == 16 ? 4 : 6;
    uint8_t in[96], enc[96], msgKey[32];
    for (int i = 0; i < blocks; i++) {
      put32le(in + 16 * i, uint32_t(i));
      std::memcpy(in + 16 * i + 4, nonce.data(), 12);
    }
    bool ok = ecb(kgk_, enc, in, 16 * size_t(blocks));
    std::memcpy(authKey, enc, 8);
    std::memcpy(authKey + 8, enc + 16, 8);
    for (int i = 2; i < blocks; i++) std::memcpy(msgKey + 8 * (i - 2), enc + 16 * i, 8);
    ok = ok && msg_->Rekey(ByteView(msgKey, keyLen_));
    OPENSSL_cleanse(enc, sizeof enc);
    OPENSSL_cleanse(msgKey, sizeof msgKey);
    return ok;
  }

  bool computeTag(uint8_t tag[16], const uint8_t authKey[16], ByteView nonce, const uint8_t* pt, size_t ptLen,
                  ByteView ad) {
    Polyval p(authKey);
    p.Update(ad.data(), ad.size());
    p.Update(pt, ptLen);
    uint8_t lens[16];
    put64le(lens, uint64_t(ad.size()) * 8);
    put64le(lens + 8, uint64_t(ptLen) * 8);
    p.Update(lens, 16);
    uint8_t s[16];
    p.Sum(s);
    for (int i = 0; i < 12; i++) s[i] ^= nonce[i];
    s[15] &= 0x7f;
    return ecb(msg_, tag, s, 16);
  }

  bool ctr(uint8_t* out, const uint8_t* in, size_t n, const uint8_t tag[16]) {
    uint8_t block[16];
    std::memcpy(block, tag, 16);
    block[15] |= 0x80;
    uint32_t counter =
        uint32_t(block[0]) | uint32_t(block[1]) << 8 | uint32_t(block[2]) << 16 | uint32_t(block[3]) << 24;
    constexpr size_t kBatch = 64;  // blocks per library call
    uint8_t ctrs[16 * kBatch], ks[16 * kBatch];
    for (size_t off = 0; off < n; off += sizeof ks) {
      size_t len = std::min(sizeof ks, n - off), nb = (len + 15) / 16;
      for (size_t b = 0; b < nb; b++) {
        std::memcpy(ctrs + 16 * b, block, 16);
        put32le(ctrs + 16 * b, counter++);  // wraps modulo 2^32, as specified
      }
      if (!ecb(msg_, ks, ctrs, 16 * nb)) return false;
      for (size_t i = 0; i < len; i++) out[off + i] = in[off + i] ^ ks[i];
    }
    OPENSSL_cleanse(ks, sizeof ks);
    return true;
  }

  size_t keyLen_ = 0;
  std::optional<AesBlock> kgk_;  // the key-generating key
  std::optional<AesBlock> msg_;  // the message key of the current nonce
};

}  // namespace

std::unique_ptr<AeadCore> NewAesGcmSiv(ByteView key) {
  auto a = std::make_unique<AesGcmSiv>();
  if (!a->Init(key)) return nullptr;
  return a;
}

}  // namespace zantor::platform::crypto::internal
