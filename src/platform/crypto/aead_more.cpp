#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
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

// libcrypto's combined ChaCha20-Poly1305 cipher runs, for each message,
// the one-time key's block and the message's last partial block as two
// more cipher calls of their own, and sets the nonce and reads the tag
// through parameter lookups: for packet-sized messages (QUIC's, 1,200 to
// 1,500 bytes) that costs about half as much again as the message itself.
// Here block 0 (the Poly1305 key), the message and the padding of its last
// block go through the stream cipher as one call over a scratch buffer, and
// the MAC is keyed with that block. A longer message continues in place,
// whole blocks at once, and its last partial block again padded.
namespace {

constexpr size_t kScratch = 2048;  // a whole QUIC packet and block 0

// Enciphers (or deciphers: the same) in[0..n) into out, continuing the
// stream; a partial last block is padded in scratch so the cipher sees only
// whole blocks.
bool streamXor(EVP_CIPHER_CTX* c, uint8_t* out, const uint8_t* in, size_t n, uint8_t* scratch) {
  int len = 0;
  size_t whole = n & ~size_t(63);
  if (whole && EVP_EncryptUpdate(c, out, &len, in, int(whole)) != 1) return false;
  if (size_t rest = n - whole) {
    std::memcpy(scratch, in + whole, rest);
    std::memset(scratch + rest, 0, 64 - rest);
    if (EVP_EncryptUpdate(c, scratch, &len, scratch, 64) != 1) return false;
    std::memcpy(out + whole, scratch, rest);
  }
  return true;
}

// Block 0 and the message's first bytes (up to the scratch's size) through
// the cipher in one call: scratch then holds the Poly1305 key and those
// bytes enciphered; returns how many message bytes that was (0 on failure,
// with ok false).
size_t firstCall(EVP_CIPHER_CTX* c, ByteView nonce, const uint8_t* in, size_t n, uint8_t* scratch, bool& ok) {
  uint8_t iv[16] = {};  // block counter 0, then the nonce
  std::memcpy(iv + 4, nonce.data(), 12);
  size_t head = std::min(n, kScratch - 64);
  size_t padded = (64 + head + 63) & ~size_t(63);
  std::memset(scratch, 0, 64);
  if (head) std::memcpy(scratch + 64, in, head);
  std::memset(scratch + 64 + head, 0, padded - 64 - head);
  int len = 0;
  ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) == 1 &&
       EVP_EncryptUpdate(c, scratch, &len, scratch, int(padded)) == 1;
  return head;
}

// The Poly1305 tag over the padded AD, the padded ciphertext and both
// lengths, in as few updates as the layout allows: a short AD (a packet
// header) goes in with its padding, the ciphertext's padding with the
// lengths.
bool macTag(EVP_MAC_CTX* mac, uint8_t out[16], const uint8_t polyKey[32], ByteView ad, const uint8_t* ct,
            size_t ctLen) {
  static const uint8_t zeros[16] = {};
  const size_t adPad = (16 - ad.size() % 16) % 16, ctPad = (16 - ctLen % 16) % 16;
  uint8_t head[64] = {};
  const bool shortAd = ad.size() <= sizeof head - adPad;
  if (shortAd && !ad.empty()) std::memcpy(head, ad.data(), ad.size());
  uint8_t tail[32] = {};
  uint64_t a = ad.size(), c = ctLen;
  for (int i = 0; i < 8; i++) {
    tail[ctPad + i] = uint8_t(a >> (8 * i));
    tail[ctPad + 8 + i] = uint8_t(c >> (8 * i));
  }
  size_t outLen = 0;
  bool ok = EVP_MAC_init(mac, polyKey, 32, nullptr) == 1;
  if (shortAd) {
    ok = ok && (ad.empty() || EVP_MAC_update(mac, head, ad.size() + adPad) == 1);
  } else {
    ok = ok && EVP_MAC_update(mac, ad.data(), ad.size()) == 1 && (adPad == 0 || EVP_MAC_update(mac, zeros, adPad) == 1);
  }
  return ok && (ctLen == 0 || EVP_MAC_update(mac, ct, ctLen) == 1) && EVP_MAC_update(mac, tail, ctPad + 16) == 1 &&
         EVP_MAC_final(mac, out, &outLen, 16) == 1 && outLen == 16;
}

}  // namespace

bool ChaChaPolyEvpInit(EVP_CIPHER_CTX* cipher, const EVP_CIPHER* chacha20, ByteView key) {
  return chacha20 && EVP_EncryptInit_ex(cipher, chacha20, nullptr, key.data(), nullptr) == 1;
}

bool ChaChaPolyEvpSeal(EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, const uint8_t key[32], uint8_t* out,
                       ByteView nonce, ByteView pt, ByteView ad) {
  if (ChaCha20WideAvailable()) {
    uint8_t polyKey[64];
    ChaCha20XorWide(polyKey, out, pt.data(), pt.size(), key, nonce.data(), 0);
    bool ok = macTag(mac, out + pt.size(), polyKey, ad, out, pt.size());
    OPENSSL_cleanse(polyKey, sizeof polyKey);
    return ok;
  }
  alignas(64) uint8_t scratch[kScratch];
  bool ok = false;
  size_t head = firstCall(cipher, nonce, pt.data(), pt.size(), scratch, ok);
  if (ok) {
    if (head) std::memmove(out, scratch + 64, head);
    ok = streamXor(cipher, out + head, pt.data() + head, pt.size() - head, scratch + 64) &&
         macTag(mac, out + pt.size(), scratch, ad, out, pt.size());
  }
  OPENSSL_cleanse(scratch, 64);
  return ok;
}

bool ChaChaPolyEvpOpen(EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, const uint8_t key[32], uint8_t* out,
                       ByteView nonce, ByteView ct, const uint8_t tag[16], ByteView ad) {
  alignas(64) uint8_t scratch[kScratch];
  uint8_t got[16];
  if (ChaCha20WideAvailable()) {
    // A packet-sized message is deciphered into scratch along with block 0,
    // in one pass, and copied out once its tag holds; a longer one takes
    // block 0 alone first and is deciphered in place after the check.
    uint8_t polyKey[64];
    const bool small = ct.size() <= kScratch;
    ChaCha20XorWide(polyKey, scratch, ct.data(), small ? ct.size() : 0, key, nonce.data(), 0);
    bool ok = macTag(mac, got, polyKey, ad, ct.data(), ct.size()) && CRYPTO_memcmp(got, tag, 16) == 0;
    OPENSSL_cleanse(polyKey, sizeof polyKey);
    if (ok && !ct.empty()) {
      if (small) {
        std::memcpy(out, scratch, ct.size());
      } else {
        ChaCha20XorWide(nullptr, out, ct.data(), ct.size(), key, nonce.data(), 1);
      }
    }
    return ok;
  }
  bool ok = false;
  size_t head = firstCall(cipher, nonce, ct.data(), ct.size(), scratch, ok);
  // The tag is checked over the ciphertext as it came, before any of it is
  // deciphered into out (which may be the same bytes).
  ok = ok && macTag(mac, got, scratch, ad, ct.data(), ct.size()) && CRYPTO_memcmp(got, tag, 16) == 0;
  if (ok) {
    if (head) std::memmove(out, scratch + 64, head);
    ok = streamXor(cipher, out + head, ct.data() + head, ct.size() - head, scratch + 64);
  }
  OPENSSL_cleanse(scratch, 64);
  return ok;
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
