// AEZ as specified in "The AEZ v5 Authenticated Encryption Scheme" (Hoang,
// Krovetz, Rogaway; CAESAR round 2 and 3, v5 of 2017), with the tweakable
// block cipher built from AES rounds (aes_round.h).
//
// Key: a 48-byte key is split into I, J and L as it is; any other length is
// first hashed to 48 bytes with BLAKE2b. The tweakable cipher is
//   E(-1, i, X) = AES10(X ^ iL), round keys 0, I, J, L, I, J, L, I, J, L, I
//   E(j, i, X)  = AES4(X ^ jJ ^ 2^ceil(i/8) I ^ (i mod 8) L)  for j >= 0,
//                 AES4 round keys 0, J, I, L, 0
// with products in GF(2^128) (doubling: shift left, XOR 0x87 on carry).
// The tweak hash runs over (tag length in bits, nonce, data items...), the
// k-th of them under j = k + 2. A message is enciphered with a tag of zero
// bytes appended, by AEZ-tiny when that is under 32 bytes and by AEZ-core
// otherwise; an empty message's ciphertext is AEZ-prf of the tweak alone.
//
// As an AEAD row (48-byte key, 16-byte nonce, 16-byte tag) the associated
// data is one item when it is non-empty and no item when it is empty, so an
// opener passing no data agrees with a sealer passing none.
//
// The zero check of a deciphered tag uses CRYPTO_memcmp.
#include <openssl/crypto.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "platform/crypto/aead_keyed.h"
#include "platform/crypto/aes_round.h"

namespace zantor::platform::crypto::internal {
namespace {

struct Block {
  uint8_t b[16] = {};
  Block& operator^=(const Block& o) {
    for (int i = 0; i < 16; i++) b[i] ^= o.b[i];
    return *this;
  }
  friend Block operator^(Block a, const Block& o) { return a ^= o; }
};

Block load(const uint8_t* p) {
  Block x;
  std::memcpy(x.b, p, 16);
  return x;
}

Block dbl(const Block& x) {
  Block r;
  uint8_t carry = uint8_t(-(x.b[0] >> 7)) & 0x87;
  for (int i = 0; i < 15; i++) r.b[i] = uint8_t((x.b[i] << 1) | (x.b[i + 1] >> 7));
  r.b[15] = uint8_t((x.b[15] << 1) ^ carry);
  return r;
}

// n X for a whole number n.
Block mul(uint64_t n, const Block& x) {
  Block r;
  for (int bit = 63; bit >= 0; bit--) {
    r = dbl(r);
    if ((n >> bit) & 1) r ^= x;
  }
  return r;
}

// A partial block (n < 16 bytes) with the 10* padding.
Block padded(const uint8_t* p, size_t n) {
  Block x;
  if (n > 0) std::memcpy(x.b, p, n);
  x.b[n] = 0x80;
  return x;
}

// The bit string src[start, start + len) left-aligned in a block.
Block getBits(const uint8_t* src, size_t start, size_t len) {
  Block x;
  for (size_t k = 0; k < len; k++) {
    size_t s = start + k;
    uint8_t bit = (src[s / 8] >> (7 - s % 8)) & 1;
    x.b[k / 8] |= uint8_t(bit << (7 - k % 8));
  }
  return x;
}

void putBits(uint8_t* dst, size_t start, const Block& x, size_t len) {
  for (size_t k = 0; k < len; k++) {
    size_t d = start + k;
    uint8_t bit = (x.b[k / 8] >> (7 - k % 8)) & 1;
    dst[d / 8] = uint8_t((dst[d / 8] & ~(1 << (7 - d % 8))) | (bit << (7 - d % 8)));
  }
}

// Keeps the first n bits of x.
Block firstBits(Block x, size_t n) {
  for (size_t k = n; k < 128; k++) x.b[k / 8] &= uint8_t(~(1 << (7 - k % 8)));
  return x;
}

class Aez final : public AeadCore {
 public:
  explicit Aez(ByteView key) {
    uint8_t k[48];
    if (key.size() == 48)
      std::memcpy(k, key.data(), 48);
    else if (sodium_init() >= 0)  // idempotent; picks the hash's fastest code
      crypto_generichash(k, 48, key.data(), key.size(), nullptr, 0);
    else
      std::abort();  // libsodium cannot start: no key can be derived
    I_ = load(k);
    J_ = load(k + 16);
    L_ = load(k + 32);
    OPENSSL_cleanse(k, sizeof k);
    for (int i = 0; i < 8; i++) Lmul_[i] = mul(uint64_t(i), L_);
    const Block* order10[10] = {&I_, &J_, &L_, &I_, &J_, &L_, &I_, &J_, &L_, &I_};
    for (int i = 0; i < 10; i++) std::memcpy(keys10_ + 16 * i, order10[i]->b, 16);
    const Block* order4[3] = {&J_, &I_, &L_};
    for (int i = 0; i < 3; i++) std::memcpy(keys4_ + 16 * i, order4[i]->b, 16);
    std::memset(keys4_ + 48, 0, 16);
  }
  ~Aez() override {
    OPENSSL_cleanse(&I_, sizeof I_);
    OPENSSL_cleanse(&J_, sizeof J_);
    OPENSSL_cleanse(&L_, sizeof L_);
    OPENSSL_cleanse(Lmul_, sizeof Lmul_);
    OPENSSL_cleanse(keys10_, sizeof keys10_);
    OPENSSL_cleanse(keys4_, sizeof keys4_);
  }

  bool Seal(uint8_t* out, ByteView nonce, ByteView pt, ByteView ad) override {
    ByteView items[1] = {ad};
    Encrypt(out, nonce, std::span<const ByteView>(items, ad.empty() ? 0 : 1), 16, pt);
    return true;
  }

  bool Open(uint8_t* out, ByteView nonce, ByteView ct, const uint8_t tag[16], ByteView ad) override {
    // The tag is the enciphered message's tail: put it back behind the
    // ciphertext. out may be ct, so the whole string is staged.
    std::vector<uint8_t> c(ct.size() + 16);
    std::memcpy(c.data(), ct.data(), ct.size());
    std::memcpy(c.data() + ct.size(), tag, 16);
    ByteView items[1] = {ad};
    bool ok = Decrypt(out, nonce, std::span<const ByteView>(items, ad.empty() ? 0 : 1), 16, c);
    OPENSSL_cleanse(c.data(), c.size());
    return ok;
  }

  // out receives pt.size() + tau bytes.
  void Encrypt(uint8_t* out, ByteView nonce, std::span<const ByteView> ad, size_t tau, ByteView pt) const {
    Block delta = hash(nonce, ad, tau);
    if (pt.empty()) return prf(out, delta, tau);
    std::vector<uint8_t> x(pt.begin(), pt.end());
    x.resize(pt.size() + tau);
    encipher(out, x.data(), x.size(), delta, false);
    OPENSSL_cleanse(x.data(), x.size());
  }

  // out receives ct.size() - tau bytes; false (and out zeroed) on a failed
  // check.
  bool Decrypt(uint8_t* out, ByteView nonce, std::span<const ByteView> ad, size_t tau, ByteView ct) const {
    if (ct.size() < tau) return false;
    Block delta = hash(nonce, ad, tau);
    std::vector<uint8_t> x(ct.size());
    bool ok;
    if (ct.size() == tau) {
      prf(x.data(), delta, tau);
      ok = CRYPTO_memcmp(x.data(), ct.data(), tau) == 0;
    } else {
      encipher(x.data(), ct.data(), ct.size(), delta, true);
      std::vector<uint8_t> zeros(tau);
      ok = CRYPTO_memcmp(x.data() + ct.size() - tau, zeros.data(), tau) == 0;
      if (ok) std::memcpy(out, x.data(), ct.size() - tau);
    }
    if (!ok && ct.size() > tau) OPENSSL_cleanse(out, ct.size() - tau);
    OPENSSL_cleanse(x.data(), x.size());
    return ok;
  }

  // The tweak hash of (tau bits, nonce, data items).
  Block hash(ByteView nonce, std::span<const ByteView> ad, size_t tau) const {
    Block tauBlock;
    uint64_t bits = uint64_t(tau) * 8;
    for (int i = 0; i < 8; i++) tauBlock.b[15 - i] = uint8_t(bits >> (8 * i));
    Block sum = hashItem(ByteView(tauBlock.b, 16), 3);
    sum ^= hashItem(nonce, 4);
    for (size_t k = 0; k < ad.size(); k++) sum ^= hashItem(ad[k], 5 + k);
    return sum;
  }

 private:
  Block e4(Block x) const {
    AesRounds(x.b, keys4_, 4);
    return x;
  }
  Block e10(Block x) const {
    AesRounds(x.b, keys10_, 10);
    return x;
  }
  // E(-1, i, x).
  Block eNeg(size_t i, const Block& x) const { return e10(x ^ mul(i, L_)); }
  // E(j, i, x) for j >= 0.
  Block e(uint64_t j, uint64_t i, const Block& x) const {
    Block ip = I_;
    for (uint64_t k = 0; k < (i + 7) / 8; k++) ip = dbl(ip);
    return e4(x ^ mul(j, J_) ^ ip ^ Lmul_[i % 8]);
  }

  Block hashItem(ByteView t, uint64_t j) const {
    Block jJ = mul(j, J_);
    if (t.empty()) return e4(padded(nullptr, 0) ^ jJ ^ I_);
    Block sum, ip = dbl(I_);
    size_t off = 0;
    uint64_t i = 1;
    for (; t.size() - off >= 16; off += 16, i++) {
      sum ^= e4(load(t.data() + off) ^ jJ ^ ip ^ Lmul_[i % 8]);
      if (i % 8 == 0) ip = dbl(ip);
    }
    if (off < t.size()) sum ^= e4(padded(t.data() + off, t.size() - off) ^ jJ ^ I_);
    return sum;
  }

  void prf(uint8_t* out, const Block& delta, size_t tau) const {
    Block L3 = Lmul_[3];
    for (uint64_t ctr = 0; tau > 0; ctr++) {
      Block x = delta;
      for (int i = 0; i < 8; i++) x.b[15 - i] ^= uint8_t(ctr >> (8 * i));
      Block y = e10(x ^ L3);
      size_t n = tau < 16 ? tau : 16;
      std::memcpy(out, y.b, n);
      out += n, tau -= n;
    }
  }

  void encipher(uint8_t* out, const uint8_t* in, size_t n, const Block& delta, bool inverse) const {
    if (n < 32)
      tiny(out, in, n, delta, inverse);
    else
      core(out, in, n, delta, inverse);
  }

  void tiny(uint8_t* out, const uint8_t* in, size_t bytes, const Block& delta, bool inverse) const {
    const size_t m = bytes * 8, half = m / 2;
    int rounds;
    uint64_t j;
    if (bytes == 1)
      rounds = 24;
    else if (bytes == 2)
      rounds = 16;
    else if (bytes < 16)
      rounds = 10;
    else
      rounds = 8;
    j = bytes >= 16 ? 6 : 7;
    std::vector<uint8_t> c(in, in + bytes);
    if (inverse && m < 128) flipFirstBit(c.data(), bytes, delta);
    Block L = getBits(c.data(), 0, half), R = getBits(c.data(), half, half);
    Block tweak = mul(0, J_) ^ dbl(I_) ^ Lmul_[j];  // E(0, j): i = 6 or 7 < 8
    for (int r = 0; r < rounds; r++) {
      int ctr = inverse ? rounds - 1 - r : r;
      Block x = R;
      x.b[half / 8] |= uint8_t(0x80 >> (half % 8));
      x ^= delta;
      x.b[15] ^= uint8_t(ctr);
      Block f = firstBits(e4(x ^ tweak), half);
      Block next = L ^ f;
      L = R;
      R = next;
    }
    putBits(c.data(), 0, R, half);
    putBits(c.data(), half, L, half);
    if (!inverse && m < 128) flipFirstBit(c.data(), bytes, delta);
    std::memcpy(out, c.data(), bytes);
    OPENSSL_cleanse(c.data(), c.size());
  }

  // C ^= first bit of E(0, 3, delta ^ (C with its first bit set)).
  void flipFirstBit(uint8_t* c, size_t bytes, const Block& delta) const {
    Block x;
    std::memcpy(x.b, c, bytes);
    x.b[0] |= 0x80;
    Block y = e(0, 3, x ^ delta);
    c[0] ^= y.b[0] & 0x80;
  }

  void core(uint8_t* out, const uint8_t* in, size_t n, const Block& delta, bool inverse) const {
    const size_t pairs = (n - 32) / 32, d = (n - 32) % 32;
    const uint8_t* uv = in + 32 * pairs;
    const uint8_t* xy = uv + d;
    const uint64_t a = inverse ? 2 : 1, b = inverse ? 1 : 2;
    const Block J2 = dbl(J_);

    // Pass 1: W_i and X_i, and their sum with the u/v part.
    std::vector<Block> w(pairs), xs(pairs);
    Block X, ip = dbl(I_);
    for (size_t i = 1; i <= pairs; i++) {
      Block m1 = load(in + 32 * (i - 1)), m2 = load(in + 32 * (i - 1) + 16);
      Block off = J_ ^ ip ^ Lmul_[i % 8];
      w[i - 1] = m1 ^ e4(m2 ^ off);
      xs[i - 1] = m2 ^ e4(w[i - 1] ^ I_);
      X ^= xs[i - 1];
      if (i % 8 == 0) ip = dbl(ip);
    }
    if (d > 0 && d < 16) {
      X ^= e(0, 4, padded(uv, d));
    } else if (d >= 16) {
      X ^= e(0, 4, load(uv)) ^ e(0, 5, padded(uv + 16, d - 16));
    }
    Block Mx = load(xy), My = load(xy + 16);
    Block Sx = Mx ^ X ^ delta ^ e(0, a, My);
    Block Sy = My ^ eNeg(a, Sx);
    Block S = Sx ^ Sy;

    // Pass 2.
    Block Y;
    ip = dbl(I_);
    for (size_t i = 1; i <= pairs; i++) {
      Block off = J_ ^ ip ^ Lmul_[i % 8];
      Block s2 = e4(S ^ J2 ^ ip ^ Lmul_[i % 8]);
      Block yi = w[i - 1] ^ s2, zi = xs[i - 1] ^ s2;
      Block c2 = yi ^ e4(zi ^ I_);
      Block c1 = zi ^ e4(c2 ^ off);
      std::memcpy(out + 32 * (i - 1), c1.b, 16);
      std::memcpy(out + 32 * (i - 1) + 16, c2.b, 16);
      Y ^= yi;
      if (i % 8 == 0) ip = dbl(ip);
    }
    uint8_t* ouv = out + 32 * pairs;
    if (d > 0 && d < 16) {
      Block k = eNeg(4, S);
      for (size_t i = 0; i < d; i++) ouv[i] = uv[i] ^ k.b[i];
      Y ^= e(0, 4, padded(ouv, d));
    } else if (d >= 16) {
      Block k = eNeg(4, S), k5 = eNeg(5, S);
      for (size_t i = 0; i < 16; i++) ouv[i] = uv[i] ^ k.b[i];
      for (size_t i = 0; i < d - 16; i++) ouv[16 + i] = uv[16 + i] ^ k5.b[i];
      Y ^= e(0, 4, load(ouv)) ^ e(0, 5, padded(ouv + 16, d - 16));
    }
    Block Cy = Sx ^ eNeg(b, Sy);
    Block Cx = Sy ^ delta ^ Y ^ e(0, b, Cy);
    std::memcpy(ouv + d, Cx.b, 16);
    std::memcpy(ouv + d + 16, Cy.b, 16);
    OPENSSL_cleanse(w.data(), w.size() * sizeof(Block));
    OPENSSL_cleanse(xs.data(), xs.size() * sizeof(Block));
  }

  Block I_, J_, L_;
  Block Lmul_[8];
  uint8_t keys10_[160];
  uint8_t keys4_[64];
};

}  // namespace

std::unique_ptr<AeadCore> NewAez(ByteView key) {
  return std::make_unique<Aez>(key);
}

std::vector<uint8_t> AezEncrypt(ByteView key, ByteView nonce, std::span<const ByteView> ad, size_t tau,
                                ByteView pt) {
  Aez a(key);
  std::vector<uint8_t> out(pt.size() + tau);
  a.Encrypt(out.data(), nonce, ad, tau, pt);
  return out;
}

std::optional<std::vector<uint8_t>> AezDecrypt(ByteView key, ByteView nonce, std::span<const ByteView> ad,
                                               size_t tau, ByteView ct) {
  Aez a(key);
  std::vector<uint8_t> out(ct.size() >= tau ? ct.size() - tau + 1 : 1);
  if (!a.Decrypt(out.data(), nonce, ad, tau, ct)) return std::nullopt;
  out.pop_back();
  return out;
}

}  // namespace zantor::platform::crypto::internal
