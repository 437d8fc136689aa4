#include <openssl/crypto.h>
#include <sodium.h>

#include <cstring>

#include "platform/crypto/aead_internal.h"
#include "platform/crypto/chacha.h"

namespace zantor::platform::crypto::internal {

bool CcmInit(EVP_CIPHER_CTX* enc, EVP_CIPHER_CTX* dec, const EVP_CIPHER* cipher, ByteView key,
             size_t nonceLen, size_t tagLen) {
  return EVP_EncryptInit_ex(enc, cipher, nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_SET_IVLEN, int(nonceLen), nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_SET_TAG, int(tagLen), nullptr) == 1 &&
         EVP_EncryptInit_ex(enc, nullptr, nullptr, key.data(), nullptr) == 1 &&
         EVP_DecryptInit_ex(dec, cipher, nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_IVLEN, int(nonceLen), nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, int(tagLen), nullptr) == 1 &&
         EVP_DecryptInit_ex(dec, nullptr, nullptr, key.data(), nullptr) == 1;
}

bool CcmSeal(EVP_CIPHER_CTX* c, uint8_t* out, ByteView nonce, ByteView pt, ByteView ad, size_t tagLen) {
  // CCM authenticates the lengths first, so the total is announced before
  // any data; the data update runs even for an empty message, since the
  // tag is only computed there.
  static const uint8_t kEmpty[1] = {0};
  int n = 0;
  return EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_EncryptUpdate(c, nullptr, &n, nullptr, int(pt.size())) == 1 &&
         (ad.empty() || EVP_EncryptUpdate(c, nullptr, &n, ad.data(), int(ad.size())) == 1) &&
         EVP_EncryptUpdate(c, out, &n, pt.empty() ? kEmpty : pt.data(), int(pt.size())) == 1 &&
         EVP_EncryptFinal_ex(c, out + pt.size(), &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(tagLen), out + pt.size()) == 1;
}

bool CcmOpen(EVP_CIPHER_CTX* c, uint8_t* out, ByteView nonce, ByteView ct, const uint8_t* tag, ByteView ad,
             size_t tagLen) {
  static const uint8_t kEmpty[1] = {0};
  uint8_t scratch[1];
  int n = 0;
  // The tag check happens inside the data update.
  return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(tagLen), const_cast<uint8_t*>(tag)) == 1 &&
         EVP_DecryptUpdate(c, nullptr, &n, nullptr, int(ct.size())) == 1 &&
         (ad.empty() || EVP_DecryptUpdate(c, nullptr, &n, ad.data(), int(ad.size())) == 1) &&
         EVP_DecryptUpdate(c, ct.empty() ? scratch : out, &n, ct.empty() ? kEmpty : ct.data(),
                           int(ct.size())) == 1;
}

namespace {

// The one-time key from block 0 and the stream positioned at block 1.
struct Setup {
  uint8_t subkey[32];
  uint8_t nonce12[12];
  const uint8_t* key;
  Setup(const uint8_t k[32], ByteView nonce) : key(k) {
    if (nonce.size() == 24) {
      HChaCha(subkey, k, nonce.data(), 20);
      std::memset(nonce12, 0, 4);
      std::memcpy(nonce12 + 4, nonce.data() + 16, 8);
      key = subkey;
    } else {
      std::memcpy(nonce12, nonce.data(), 12);
    }
  }
  ~Setup() { OPENSSL_cleanse(subkey, sizeof subkey); }
};


}  // namespace

void Poly1305AeadTag(uint8_t out[16], const uint8_t polyKey[32], ByteView ad, const uint8_t* ct, size_t ctLen) {
  static const uint8_t zeros[16] = {};
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, polyKey);
  crypto_onetimeauth_poly1305_update(&st, ad.data(), ad.size());
  crypto_onetimeauth_poly1305_update(&st, zeros, (16 - ad.size() % 16) % 16);
  crypto_onetimeauth_poly1305_update(&st, ct, ctLen);
  crypto_onetimeauth_poly1305_update(&st, zeros, (16 - ctLen % 16) % 16);
  uint8_t lens[16];
  uint64_t a = ad.size(), c = ctLen;
  for (int i = 0; i < 8; i++) {
    lens[i] = uint8_t(a >> (8 * i));
    lens[8 + i] = uint8_t(c >> (8 * i));
  }
  crypto_onetimeauth_poly1305_update(&st, lens, 16);
  crypto_onetimeauth_poly1305_final(&st, out);
  OPENSSL_cleanse(&st, sizeof st);
}

void ChaChaPolySeal(const uint8_t key[32], ByteView nonce, int rounds, uint8_t* out, ByteView pt,
                    ByteView ad) {
  Setup s(key, nonce);
  ChaChaStream cs(s.key, s.nonce12, rounds);
  uint8_t polyKey[64] = {};
  cs.XorKeyStream(polyKey, polyKey, 64);  // block 0
  if (!pt.empty()) cs.XorKeyStream(out, pt.data(), pt.size());
  Poly1305AeadTag(out + pt.size(), polyKey, ad, out, pt.size());
  OPENSSL_cleanse(polyKey, sizeof polyKey);
}

bool ChaChaPolyOpen(const uint8_t key[32], ByteView nonce, int rounds, uint8_t* out, ByteView ct,
                    const uint8_t want[16], ByteView ad) {
  Setup s(key, nonce);
  ChaChaStream cs(s.key, s.nonce12, rounds);
  uint8_t polyKey[64] = {};
  cs.XorKeyStream(polyKey, polyKey, 64);
  uint8_t got[16];
  Poly1305AeadTag(got, polyKey, ad, ct.data(), ct.size());
  OPENSSL_cleanse(polyKey, sizeof polyKey);
  if (crypto_verify_16(got, want) != 0) return false;
  if (!ct.empty()) cs.XorKeyStream(out, ct.data(), ct.size());
  return true;
}

}  // namespace zantor::platform::crypto::internal
