/*
 * Provides full-block CFB for eight block ciphers behind one interface, and XORs buffers with
 * Salsa20 through libsodium. BlockCfb::New checks the key length and picks one of two
 * implementations: evpCfb, which drives a pair of libcrypto contexts, or ownCfb, which does the
 * CFB chaining itself over a one-block encryption functor. Both set up the key once, at creation,
 * and start from the given iv on each call, so one call does not chain into the next. Data is
 * transformed in place.
 */
#include "platform/crypto/block_cfb.h"

#include <nettle/cfb.h>
#include <nettle/twofish.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <array>
#include <cstring>

namespace zantor::platform::crypto {
namespace {

using runtime::Error;

// Blowfish and CAST5 live in the legacy provider, loaded into a context of
// its own so that nothing else in the process sees the legacy algorithms.
OSSL_LIB_CTX* legacyCtx() {
  // The initialiser runs once, even when several threads get here first together, and its result
  // serves the rest of the process.
  static OSSL_LIB_CTX* lc = []() -> OSSL_LIB_CTX* {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    // Loading a provider explicitly stops libcrypto from loading the default one by itself in that
    // context, so both are named.
    if (!c || !OSSL_PROVIDER_load(c, "legacy") || !OSSL_PROVIDER_load(c, "default")) return nullptr;
    return c;
  }();
  return lc;
}

// Keeps one context per direction, since a context is set up either to encrypt or to decrypt. It
// owns both and frees them on destruction.
class evpCfb final : public BlockCfb {
 public:
  evpCfb(EVP_CIPHER_CTX* enc, EVP_CIPHER_CTX* dec, size_t block) : enc_(enc), dec_(dec), block_(block) {}
  ~evpCfb() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  size_t BlockSize() const override { return block_; }
  void Encrypt(std::span<uint8_t> d, std::span<const uint8_t> iv) override { run(enc_, d, iv); }
  void Decrypt(std::span<uint8_t> d, std::span<const uint8_t> iv) override { run(dec_, d, iv); }

 private:
  static void run(EVP_CIPHER_CTX* c, std::span<uint8_t> d, std::span<const uint8_t> iv) {
    // Only the iv is passed: the null cipher and key and the direction -1 keep what newEvpCfb set,
    // so the key schedule is not rebuilt. This also resets the position within a block that a
    // previous call with a partial block left behind.
    EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv.data(), -1);
    int outl = 0;
    if (!d.empty()) EVP_CipherUpdate(c, d.data(), &outl, d.data(), int(d.size()));
  }
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
  size_t block_;
};

runtime::Result<std::unique_ptr<BlockCfb>> newEvpCfb(OSSL_LIB_CTX* lc, const char* name,
                                                  std::span<const uint8_t> key) {
  EVP_CIPHER* c = lc || name ? EVP_CIPHER_fetch(lc, name, nullptr) : nullptr;
  if (!c) return Error::New(std::string("cipher unavailable: ") + name);
  EVP_CIPHER_CTX* ctx[2] = {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_new()};
  bool ok = ctx[0] && ctx[1];
  for (int i = 0; ok && i < 2; i++) {
    // The length is set before the key, because a cipher with variable keys such as Blowfish would
    // otherwise read its default number of bytes. A fixed-length cipher refuses a different length
    // here. Context 0 encrypts and context 1 decrypts.
    ok = EVP_CipherInit_ex(ctx[i], c, nullptr, nullptr, nullptr, i == 0 ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_key_length(ctx[i], int(key.size())) == 1 &&
         EVP_CipherInit_ex(ctx[i], nullptr, nullptr, key.data(), nullptr, -1) == 1;
  }
  // The iv length stands in for the block size, as libcrypto reports a block size of 1 for CFB.
  size_t block = size_t(EVP_CIPHER_get_iv_length(c));
  // The initialised contexts hold their own references to the cipher, so this one can be released.
  EVP_CIPHER_free(c);
  if (!ok) {
    // Freeing a null context does nothing, so this also covers a failed allocation.
    EVP_CIPHER_CTX_free(ctx[0]);
    EVP_CIPHER_CTX_free(ctx[1]);
    return Error::New(std::string(name) + ": invalid key size");
  }
  return std::unique_ptr<BlockCfb>(new evpCfb(ctx[0], ctx[1], block));
}

// CFB over a one-block encryption function of our own.
template <size_t B, class Enc>
class ownCfb final : public BlockCfb {
 public:
  explicit ownCfb(Enc e) : enc_(std::move(e)) {}
  size_t BlockSize() const override { return B; }
  void Encrypt(std::span<uint8_t> d, std::span<const uint8_t> iv) override {
    std::array<uint8_t, B> k;
    enc_(k.data(), iv.data());
    size_t i = 0;
    for (; i + B <= d.size(); i += B) {
      for (size_t j = 0; j < B; j++) d[i + j] ^= k[j];
      // This block is ciphertext by now, and CFB encrypts it to get the next keystream. With B = 8
      // and 20 bytes of data, the loop covers offsets 0 and 8, and the last 4 bytes are XORed with
      // the keystream made from the second block.
      enc_(k.data(), &d[i]);
    }
    for (size_t j = 0; i + j < d.size(); j++) d[i + j] ^= k[j];
  }
  void Decrypt(std::span<uint8_t> d, std::span<const uint8_t> iv) override {
    std::array<uint8_t, B> k, next;
    enc_(k.data(), iv.data());
    size_t i = 0;
    for (; i + B <= d.size(); i += B) {
      // The next keystream comes from the ciphertext, so it must be computed before the XOR
      // overwrites the block with plaintext. Decryption also runs the cipher forwards, so Enc
      // needs no inverse.
      enc_(next.data(), &d[i]);
      for (size_t j = 0; j < B; j++) d[i + j] ^= k[j];
      k = next;
    }
    for (size_t j = 0; i + j < d.size(); j++) d[i + j] ^= k[j];
  }

 private:
  Enc enc_;
};

uint32_t be32(const uint8_t* p) {
  // The casts come before the shifts because a byte would otherwise be promoted to a signed int.
  // Bytes 01 02 03 04 give 0x01020304.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void putBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

struct teaEnc {
  std::array<uint32_t, 4> k;
  // 16 Feistel rounds (8 cycles), the reduced form the peers use.
  void operator()(uint8_t* dst, const uint8_t* src) const {
    uint32_t v0 = be32(src), v1 = be32(src + 4), sum = 0;
    for (int i = 0; i < 8; i++) {
      // Both halves of a cycle use the same sum, and v1 is computed from the v0 just updated.
      sum += 0x9E3779B9;
      v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
      v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    }
    putBe32(dst, v0);
    putBe32(dst + 4, v1);
  }
};

struct xteaEnc {
  std::array<uint32_t, 4> k;
  void operator()(uint8_t* dst, const uint8_t* src) const {
    uint32_t v0 = be32(src), v1 = be32(src + 4), sum = 0;
    for (int i = 0; i < 32; i++) {
      // Unlike in teaEnc, sum advances between the two halves and also selects the key word. In
      // the first cycle sum is 0 and picks k[0] here; after the addition, (sum >> 11) & 3 is 3 and
      // picks k[3].
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
      sum += 0x9E3779B9;
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
    }
    putBe32(dst, v0);
    putBe32(dst + 4, v1);
  }
};

struct twofishEnc {
  // Shared so that copies of this functor use one key schedule, which is only read after setup.
  std::shared_ptr<twofish_ctx> ctx;
  void operator()(uint8_t* dst, const uint8_t* src) const { twofish_encrypt(ctx.get(), 16, dst, src); }
};

// Reads 16 bytes without a check; the TEA and XTEA cases test the length first.
std::array<uint32_t, 4> keyWords(std::span<const uint8_t> key) {
  return {be32(&key[0]), be32(&key[4]), be32(&key[8]), be32(&key[12])};
}

}  // namespace

runtime::Result<std::unique_ptr<BlockCfb>> BlockCfb::New(CfbCipher cipher, std::span<const uint8_t> key) {
  switch (cipher) {
    case CfbCipher::Aes:
      if (key.size() == 16) return newEvpCfb(nullptr, "AES-128-CFB", key);
      if (key.size() == 24) return newEvpCfb(nullptr, "AES-192-CFB", key);
      if (key.size() == 32) return newEvpCfb(nullptr, "AES-256-CFB", key);
      return Error::New("crypto/aes: invalid key size " + std::to_string(key.size()));
    case CfbCipher::TripleDes:
      if (key.size() != 24) return Error::New("crypto/des: invalid key size " + std::to_string(key.size()));
      return newEvpCfb(nullptr, "DES-EDE3-CFB", key);
    case CfbCipher::Cast5:
      if (key.size() != 16) return Error::New("CAST5: keys must be 16 bytes");
      return newEvpCfb(legacyCtx(), "CAST5-CFB", key);
    case CfbCipher::Blowfish:
      if (key.size() < 1 || key.size() > 56)
        return Error::New("crypto/blowfish: invalid key size " + std::to_string(key.size()));
      return newEvpCfb(legacyCtx(), "BF-CFB", key);
    case CfbCipher::Sm4:
      if (key.size() != 16) return Error::New("crypto/sm4: invalid key size " + std::to_string(key.size()));
      return newEvpCfb(nullptr, "SM4-CFB", key);
    case CfbCipher::Tea:
      if (key.size() != 16) return Error::New("tea: incorrect key size");
      return std::unique_ptr<BlockCfb>(new ownCfb<8, teaEnc>(teaEnc{keyWords(key)}));
    case CfbCipher::Xtea:
      if (key.size() != 16) return Error::New("crypto/xtea: invalid key size " + std::to_string(key.size()));
      return std::unique_ptr<BlockCfb>(new ownCfb<8, xteaEnc>(xteaEnc{keyWords(key)}));
    case CfbCipher::Twofish: {
      if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        return Error::New("crypto/twofish: invalid key size " + std::to_string(key.size()));
      auto ctx = std::make_shared<twofish_ctx>();
      twofish_set_key(ctx.get(), key.size(), key.data());
      return std::unique_ptr<BlockCfb>(new ownCfb<16, twofishEnc>(twofishEnc{ctx}));
    }
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return Error::New("unknown block cipher");
}

void Salsa20Xor(std::span<uint8_t> data, std::span<const uint8_t, 8> nonce,
                std::span<const uint8_t, 32> key) {
  if (data.empty()) return;
  crypto_stream_salsa20_xor(data.data(), data.data(), data.size(), nonce.data(), key.data());
}

}  // namespace zantor::platform::crypto
