// The block functions of SHA-1/256/512 are deprecated as public API but are
// the only way to stop a hash at a chosen block without a length-dependent
// finalisation.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "platform/utls/cbc_mac.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace zantor::platform::utls {

namespace {

// Index of the top bit of size_t, 63 where it has 64 bits. The helpers below spread this bit over
// a whole mask.
constexpr unsigned kTopBit = sizeof(size_t) * 8 - 1;

// All-ones when a < b, else zero; a and b stay far below 2^63.
size_t CtLess(size_t a, size_t b) {
  // A borrow sets the top bit: 3 - 5 wraps to a huge value, the shift gives 1, and 0 - 1 is all
  // ones.
  return size_t(0) - ((a - b) >> kTopBit);
}

// All-ones when a == b, else zero, without a branch. The top bit of ~x & (x - 1) is set just for x
// == 0, where x - 1 wraps to all ones.
size_t CtEqual(size_t a, size_t b) {
  size_t x = a ^ b;
  return size_t(0) - ((~x & (x - 1)) >> kTopBit);
}

// One of the adapters that give Impl a common view of the hashes: a block step on a bare state, a
// masked copy and big-endian output. The transform functions neither count bytes nor pad, so
// Digest does both.
struct Sha1 {
  using Ctx = SHA_CTX;
  static constexpr size_t kBlock = 64, kLenField = 8, kOut = 20;
  static void Init(Ctx* c) { SHA1_Init(c); }
  static void Block(Ctx* c, const uint8_t* b) { SHA1_Transform(c, b); }
  static void MaskedOr(Ctx& dst, const Ctx& src, size_t mask) {
    auto m = static_cast<SHA_LONG>(mask);
    dst.h0 |= src.h0 & m;
    dst.h1 |= src.h1 & m;
    dst.h2 |= src.h2 & m;
    dst.h3 |= src.h3 & m;
    dst.h4 |= src.h4 & m;
  }
  static void Clear(Ctx& c) { c.h0 = c.h1 = c.h2 = c.h3 = c.h4 = 0; }
  static void Out(const Ctx& c, uint8_t* o) {
    SHA_LONG w[5] = {c.h0, c.h1, c.h2, c.h3, c.h4};
    for (size_t i = 0; i < 5; i++)
      for (size_t j = 0; j < 4; j++) o[4 * i + j] = uint8_t(w[i] >> (24 - 8 * j));
  }
};

template <size_t OutWords>
struct Sha256Like {
  using Ctx = SHA256_CTX;
  static constexpr size_t kBlock = 64, kLenField = 8, kOut = 4 * OutWords;
  static void Init(Ctx* c) { SHA256_Init(c); }
  static void Block(Ctx* c, const uint8_t* b) { SHA256_Transform(c, b); }
  static void MaskedOr(Ctx& dst, const Ctx& src, size_t mask) {
    for (size_t i = 0; i < 8; i++) dst.h[i] |= src.h[i] & static_cast<SHA_LONG>(mask);
  }
  static void Clear(Ctx& c) { std::memset(c.h, 0, sizeof c.h); }
  static void Out(const Ctx& c, uint8_t* o) {
    for (size_t i = 0; i < OutWords; i++)
      for (size_t j = 0; j < 4; j++) o[4 * i + j] = uint8_t(c.h[i] >> (24 - 8 * j));
  }
};
using Sha256 = Sha256Like<8>;

// SHA-384 runs the SHA-512 block function from its own initial state and outputs 6 of the 8 words.
// Its length field takes 16 bytes, so padding spills into another block earlier.
struct Sha384 {
  using Ctx = SHA512_CTX;
  static constexpr size_t kBlock = 128, kLenField = 16, kOut = 48;
  static void Init(Ctx* c) { SHA384_Init(c); }
  static void Block(Ctx* c, const uint8_t* b) { SHA512_Transform(c, b); }
  static void MaskedOr(Ctx& dst, const Ctx& src, size_t mask) {
    for (size_t i = 0; i < 8; i++) dst.h[i] |= src.h[i] & static_cast<SHA_LONG64>(mask);
  }
  static void Clear(Ctx& c) { std::memset(c.h, 0, sizeof c.h); }
  static void Out(const Ctx& c, uint8_t* o) {
    for (size_t i = 0; i < 6; i++)
      for (size_t j = 0; j < 8; j++) o[8 * i + j] = uint8_t(c.h[i] >> (56 - 8 * j));
  }
};

template <class H>
class Impl : public CbcMac {
 public:
  // Hashes the two HMAC key blocks once, so that Digest can start from saved states. Positions
  // past the key keep the bare pad, as if the key were filled up with zeros. The key must not
  // exceed kBlock, which the lengths accepted by New ensure.
  explicit Impl(ByteView key) {
    uint8_t pad[H::kBlock];
    for (int round = 0; round < 2; round++) {
      std::memset(pad, round == 0 ? 0x36 : 0x5c, sizeof pad);
      for (size_t i = 0; i < key.size(); i++) pad[i] ^= key[i];
      typename H::Ctx& c = round == 0 ? inner_ : outer_;
      H::Init(&c);
      H::Block(&c, pad);
    }
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~Impl() override {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }
  size_t Size() const override { return H::kOut; }

  // Computes the HMAC of header and data with a number of block steps that depends on minLen and
  // maxLen, not on dataLen. It needs minLen <= dataLen <= maxLen, and data must be readable up to
  // maxLen, since bytes past dataLen are read and masked out.
  void Digest(const uint8_t header[13], const uint8_t* data, size_t dataLen, size_t minLen, size_t maxLen,
              uint8_t* out) const override {
    constexpr size_t B = H::kBlock;
    // The message after the key block: header || data. Its end (and so the
    // block that carries the 0x80 marker and the length) is secret.
    const size_t total = 13 + maxLen;
    const size_t msgLen = 13 + dataLen;
    // The extra B bytes are the key block already hashed into inner_.
    const uint64_t bits = uint64_t(B + msgLen) * 8;
    // The marker needs one byte and the length kLenField more: with B = 64, msgLen 55 ends in
    // block 0, as (55 + 8) / 64 is 0, but 56 spills into block 1.
    const size_t endBlock = (msgLen + H::kLenField) / B;
    const size_t lastBlock = (total + H::kLenField) / B;
    // Blocks wholly made of data that every possible length includes.
    const size_t publicBlocks = (13 + minLen) / B;
    auto byteAt = [&](size_t j) -> uint8_t { return j < 13 ? header[j] : data[j - 13]; };

    typename H::Ctx c = inner_, result;
    uint8_t block[B];
    for (size_t i = 0; i < publicBlocks; i++) {
      for (size_t k = 0; k < B; k++) block[k] = byteAt(i * B + k);
      H::Block(&c, block);
    }
    H::Clear(result);
    for (size_t i = publicBlocks; i <= lastBlock; i++) {
      size_t isEnd = CtEqual(i, endBlock);
      for (size_t k = 0; k < B; k++) {
        size_t j = i * B + k;
        // total comes from maxLen, so this branch does not depend on the secret length.
        uint8_t b = j < total ? byteAt(j) : 0;
        // Bytes before msgLen pass, the one at msgLen becomes 0x80 and later ones become 0.
        b = uint8_t((b & CtLess(j, msgLen)) | (0x80 & CtEqual(j, msgLen)));
        // Writes the length big-endian into the last 8 bytes, in the end block only. For SHA-384
        // the upper half of the field stays zero.
        if (k >= B - 8) b |= uint8_t(uint8_t(bits >> (8 * (B - 1 - k))) & isEnd);
        block[k] = b;
      }
      H::Block(&c, block);
      // Each state goes through the mask, but only the one after endBlock gets into result, so the
      // memory accesses do not show which block was last.
      H::MaskedOr(result, c, isEnd);
    }
    uint8_t innerDigest[H::kOut];
    H::Out(result, innerDigest);

    // The outer hash has a fixed length: one block.
    c = outer_;
    std::memset(block, 0, sizeof block);
    std::memcpy(block, innerDigest, H::kOut);
    block[H::kOut] = 0x80;
    // Again counts the key block: for SHA-1 this is (64 + 20) * 8 = 672 bits.
    uint64_t outerBits = uint64_t(B + H::kOut) * 8;
    for (size_t k = 0; k < 8; k++) block[B - 1 - k] = uint8_t(outerBits >> (8 * k));
    H::Block(&c, block);
    H::Out(c, out);
    OPENSSL_cleanse(&c, sizeof c);
    OPENSSL_cleanse(&result, sizeof result);
  }

 private:
  typename H::Ctx inner_, outer_;
};

}  // namespace

// The key length alone picks the hash: 20 bytes for SHA-1, 32 for SHA-256, 48 for SHA-384. Other
// lengths give null, which the caller must check.
std::unique_ptr<CbcMac> CbcMac::New(ByteView key) {
  switch (key.size()) {
    case 20:
      return std::make_unique<Impl<Sha1>>(key);
    case 32:
      return std::make_unique<Impl<Sha256>>(key);
    case 48:
      return std::make_unique<Impl<Sha384>>(key);
  }
  return nullptr;
}

}  // namespace zantor::platform::utls
