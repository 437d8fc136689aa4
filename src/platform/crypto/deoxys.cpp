// Deoxys-II-256-128 as specified in "Deoxys v1.43" (Jean, Nikolić, Peyrin,
// Seurin), the nonce-misuse-resistant mode of the CAESAR final portfolio,
// on the tweakable block cipher Deoxys-BC-384: a 256-bit key, a 120-bit
// nonce, a 128-bit tag and 16 rounds.
//
// Deoxys-BC-384: the 384-bit tweakey is key || tweak, split into TK3 (key
// bytes 0-15), TK2 (key bytes 16-31) and TK1 (the tweak). Subtweakey i is
// TK1 ^ TK2 ^ TK3 ^ RC_i; between rounds every TK has its bytes permuted by
// h, and TK2 and TK3 have each byte stepped by their LFSRs. A block is
// XORed with subtweakey 0 and then goes through 16 AES rounds keyed with
// subtweakeys 1 to 16 (aes_round.h).
//
// The mode: the tag is E(0001 0000 || nonce, Auth), where Auth XORs the
// encryptions of the data blocks (tweak prefix 0010, 0110 for a padded last
// block) and of the message blocks (prefix 0000, 0100 for a padded last
// block), each tweak ending in its block number as a 64-bit big-endian
// integer. The message is encrypted in counter mode: block j is XORed with
// E(tag with its top bit set, XOR j in its last 64 bits; 0x00 || nonce).
#include <openssl/crypto.h>

#include <cstring>

#include "platform/crypto/aead_keyed.h"
#include "platform/crypto/aes_round.h"

namespace zantor::platform::crypto::internal {
namespace {

constexpr int kRounds = 16;
constexpr uint8_t kRcon[kRounds + 1] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                                        0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};
constexpr uint8_t kH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};

enum : uint8_t {
  kPrefixAd = 0x2,
  kPrefixAdLast = 0x6,
  kPrefixMsg = 0x0,
  kPrefixMsgLast = 0x4,
  kPrefixTag = 0x1,
};

// The positions of h applied i times: TK1 of round i is tweak[perm[i][.]].
struct Perms {
  uint8_t p[kRounds + 1][16];
  Perms() {
    for (int j = 0; j < 16; j++) p[0][j] = uint8_t(j);
    for (int i = 1; i <= kRounds; i++)
      for (int j = 0; j < 16; j++) p[i][j] = p[i - 1][kH[j]];
  }
};
const Perms kPerms;

class DeoxysII final : public AeadCore {
 public:
  explicit DeoxysII(ByteView key) {
    uint8_t tk2[16], tk3[16];
    std::memcpy(tk3, key.data(), 16);
    std::memcpy(tk2, key.data() + 16, 16);
    for (int i = 0; i <= kRounds; i++) {
      for (int j = 0; j < 16; j++) keyStk_[i][j] = tk2[j] ^ tk3[j];
      keyStk_[i][0] ^= 1;
      keyStk_[i][1] ^= 2;
      keyStk_[i][2] ^= 4;
      keyStk_[i][3] ^= 8;
      for (int j = 4; j < 8; j++) keyStk_[i][j] ^= kRcon[i];
      uint8_t n2[16], n3[16];
      for (int j = 0; j < 16; j++) {
        uint8_t a = tk2[kH[j]], b = tk3[kH[j]];
        n2[j] = uint8_t((a << 1) | (((a >> 7) ^ (a >> 5)) & 1));
        n3[j] = uint8_t((b >> 1) | (((b << 7) ^ (b << 1)) & 0x80));
      }
      std::memcpy(tk2, n2, 16);
      std::memcpy(tk3, n3, 16);
    }
    OPENSSL_cleanse(tk2, 16);
    OPENSSL_cleanse(tk3, 16);
  }
  ~DeoxysII() override { OPENSSL_cleanse(keyStk_, sizeof keyStk_); }

  bool Seal(uint8_t* out, ByteView nonce, ByteView pt, ByteView ad) override {
    uint8_t tag[16];
    authenticate(tag, nonce, pt, ad);
    ctr(out, pt.data(), pt.size(), tag, nonce);
    std::memcpy(out + pt.size(), tag, 16);
    return true;
  }

  bool Open(uint8_t* out, ByteView nonce, ByteView ct, const uint8_t tag[16], ByteView ad) override {
    ctr(out, ct.data(), ct.size(), tag, nonce);
    uint8_t got[16];
    authenticate(got, nonce, ByteView(out, ct.size()), ad);
    if (CRYPTO_memcmp(got, tag, 16) == 0) return true;
    OPENSSL_cleanse(out, ct.size());
    return false;
  }

 private:
  // Deoxys-BC-384 of one block under this key and tweak.
  void encrypt(uint8_t block[16], const uint8_t tweak[16]) const {
    TweakedRounds(block, tweak, keyStk_[0], kPerms.p[0], kRounds);
  }

  static void blockTweak(uint8_t tweak[16], uint8_t prefix, uint64_t n) {
    std::memset(tweak, 0, 16);
    tweak[0] = uint8_t(prefix << 4);
    for (int i = 0; i < 8; i++) tweak[15 - i] = uint8_t(n >> (8 * i));
  }

  // Auth over one kind of input (data or message), added into sum.
  void absorb(uint8_t sum[16], ByteView in, uint8_t prefix, uint8_t prefixLast) const {
    uint64_t i = 0;
    size_t off = 0;
    uint8_t tweak[16], block[16];
    for (; in.size() - off >= 16; off += 16, i++) {
      blockTweak(tweak, prefix, i);
      std::memcpy(block, in.data() + off, 16);
      encrypt(block, tweak);
      for (int j = 0; j < 16; j++) sum[j] ^= block[j];
    }
    if (off < in.size()) {
      blockTweak(tweak, prefixLast, i);
      std::memset(block, 0, 16);
      std::memcpy(block, in.data() + off, in.size() - off);
      block[in.size() - off] = 0x80;
      encrypt(block, tweak);
      for (int j = 0; j < 16; j++) sum[j] ^= block[j];
    }
  }

  void authenticate(uint8_t tag[16], ByteView nonce, ByteView msg, ByteView ad) const {
    uint8_t sum[16] = {};
    absorb(sum, ad, kPrefixAd, kPrefixAdLast);
    absorb(sum, msg, kPrefixMsg, kPrefixMsgLast);
    uint8_t tweak[16];
    tweak[0] = uint8_t(kPrefixTag << 4);
    std::memcpy(tweak + 1, nonce.data(), 15);
    std::memcpy(tag, sum, 16);
    encrypt(tag, tweak);
  }

  void ctr(uint8_t* out, const uint8_t* in, size_t n, const uint8_t tag[16], ByteView nonce) const {
    uint8_t base[16], tweak[16], ks[16];
    std::memcpy(base, tag, 16);
    base[0] |= 0x80;
    for (uint64_t j = 0; n > 0; j++) {
      std::memcpy(tweak, base, 16);
      for (int i = 0; i < 8; i++) tweak[15 - i] ^= uint8_t(j >> (8 * i));
      ks[0] = 0;
      std::memcpy(ks + 1, nonce.data(), 15);
      encrypt(ks, tweak);
      size_t m = n < 16 ? n : 16;
      for (size_t i = 0; i < m; i++) out[i] = in[i] ^ ks[i];
      in += m, out += m, n -= m;
    }
  }

  uint8_t keyStk_[kRounds + 1][16];
};

}  // namespace

std::unique_ptr<AeadCore> NewDeoxysII256(ByteView key) {
  return std::make_unique<DeoxysII>(key);
}

}  // namespace zantor::platform::crypto::internal
