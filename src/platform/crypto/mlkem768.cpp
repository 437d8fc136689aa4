/*
 * Implements ML-KEM-768 key generation, encapsulation and decapsulation, taking hashes and
 * randomness from libcrypto and doing the polynomial arithmetic here. Secret vectors are sampled,
 * moved into the NTT domain, multiplied pairwise against a matrix expanded from rho, and brought
 * back before noise is added and the result compressed. The Pke functions form a deterministic
 * encryption layer, and the MlKem768 methods wrap it with hashing. Decapsulation depends on that
 * determinism: it encrypts the recovered message again and compares the ciphertexts. Arithmetic
 * helpers expect coefficients already in [0, q) and return them there.
 */
#include "platform/crypto/mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

namespace zantor::platform::crypto {
namespace {

using runtime::Error;

constexpr int kN = 256;
constexpr int kQ = 3329;
constexpr int kK = 3;
// Bits kept per coefficient of u and v. They fix the ciphertext size: 3 * 320 bytes for u plus 128
// for v, 1088 in all.
constexpr int kDu = 10;
constexpr int kDv = 4;
// 256 coefficients of 12 bits each.
constexpr size_t kPolyBytes = 384;

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;

// x mod q for x < 2^32, without division or branches.
inline uint16_t Reduce(uint32_t x) {
  uint32_t t = uint32_t((uint64_t(x) * 1290167u) >> 32);  // floor(2^32 / q)
  // The quotient estimate can be one too low: x = 3329 gives t = 0 and r = 3329, which the
  // subtraction below turns into 0.
  int32_t r = int32_t(x - t * uint32_t(kQ));              // in [0, 2q)
  r -= kQ;
  // The shift yields all ones for a negative r, so q is added back only when the subtraction went
  // below zero.
  r += (r >> 31) & kQ;
  return uint16_t(r);
}
inline uint16_t Add(uint16_t a, uint16_t b) {
  return Reduce(uint32_t(a) + b);
}
inline uint16_t Sub(uint16_t a, uint16_t b) {
  // q is added first so that the unsigned difference cannot wrap; b < q keeps it positive.
  return Reduce(uint32_t(a) + kQ - b);
}
inline uint16_t Mul(uint16_t a, uint16_t b) {
  return Reduce(uint32_t(a) * b);
}

uint16_t Pow17(int e) {
  uint32_t r = 1;
  for (int i = 0; i < e; i++) r = r * 17 % kQ;
  return uint16_t(r);
}
// Reverses the low seven bits, so 1 becomes 64 and 3 becomes 96.
int BitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; b++) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// Powers of 17, a 256th root of unity mod q, in bit-reversed order. The transforms use zetas from
// index 1 to 127; gammas are the constants for the pairwise products, beginning 17, 3312 (which is
// -17).
struct Tables {
  std::array<uint16_t, 128> zetas{};
  std::array<uint16_t, 128> gammas{};
  Tables() {
    for (int i = 0; i < 128; i++) {
      zetas[size_t(i)] = Pow17(BitRev7(i));
      gammas[size_t(i)] = Pow17(2 * BitRev7(i) + 1);
    }
  }
};
const Tables& T() {
  static const Tables t;
  return t;
}

// In-place forward transform. It stops at len = 2, so the result is 128 pairs standing for
// degree-one polynomials rather than 256 independent values, which is why MulAcc works on pairs.
void Ntt(Poly& f) {
  const auto& z = T().zetas;
  size_t i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = z[i++];
      for (int j = start; j < start + len; j++) {
        uint16_t t = Mul(zeta, f[size_t(j + len)]);
        f[size_t(j + len)] = Sub(f[size_t(j)], t);
        f[size_t(j)] = Add(f[size_t(j)], t);
      }
    }
  }
}

// Undoes Ntt by running its layers in reverse and reading the same zetas from 127 down to 1. The
// difference is taken as upper minus lower, which supplies the minus sign that lets the forward
// zetas serve as inverses.
void InvNtt(Poly& f) {
  const auto& z = T().zetas;
  size_t i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = z[i--];
      for (int j = start; j < start + len; j++) {
        uint16_t t = f[size_t(j)];
        f[size_t(j)] = Add(t, f[size_t(j + len)]);
        f[size_t(j + len)] = Mul(zeta, Sub(f[size_t(j + len)], t));
      }
    }
  }
  // Each of the seven layers doubled the values, leaving a factor of 128. Check: 128 * 3303 =
  // 422784 = 127 * 3329 + 1.
  for (auto& c : f) c = Mul(c, 3303);  // 128^-1 mod q
}

// acc += a * b in the NTT domain.
void MulAcc(Poly& acc, const Poly& a, const Poly& b) {
  const auto& g = T().gammas;
  for (size_t i = 0; i < 128; i++) {
    uint16_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    // Each pair is multiplied modulo X^2 - gamma, so the a1 * b1 term folds back into the constant
    // coefficient times gamma.
    uint16_t c0 = Add(Mul(a0, b0), Mul(Mul(a1, b1), g[i]));
    uint16_t c1 = Add(Mul(a0, b1), Mul(a1, b0));
    acc[2 * i] = Add(acc[2 * i], c0);
    acc[2 * i + 1] = Add(acc[2 * i + 1], c1);
  }
}

// Hashes the concatenation of the parts. outLen counts only for the SHAKE functions; a fixed
// digest writes its own full length, so out must have room for it.
void Digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> in, uint8_t* out,
            size_t outLen) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto s : in) EVP_DigestUpdate(ctx, s.data(), s.size());
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out, outLen);
  } else {
    EVP_DigestFinal_ex(ctx, out, nullptr);
  }
  EVP_MD_CTX_free(ctx);
}

void SampleNtt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, Poly& a) {
  // OpenSSL 3.0 cannot squeeze SHAKE incrementally; SHAKE output is
  // prefix-stable, so on the (very rare) shortfall we ask for more.
  uint8_t idx[2] = {j, i};
  // 840 bytes give 560 candidates, of which about 455 are expected to fall below q, against the
  // 256 needed. A retry starts over at n = 0 and meets the same prefix again.
  for (size_t len = 168 * 5;; len *= 2) {
    std::vector<uint8_t> buf(len);
    Digest(EVP_shake128(), {rho, idx}, buf.data(), len);
    size_t n = 0;
    for (size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      // Three bytes hold two 12-bit candidates: 01 23 45 (hex) gives 0x301 = 769 and 0x452 = 1106.
      uint16_t d1 = uint16_t(buf[p] | (buf[p + 1] & 0x0f) << 8);
      uint16_t d2 = uint16_t(buf[p + 1] >> 4 | buf[p + 2] << 4);
      if (d1 < kQ) a[n++] = d1;
      // The count is tested again because d1 may just have filled the last place.
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return;
  }
}

// CBD with eta = 2 from PRF(s, b) = SHAKE256(s || b, 128).
void SampleCbd(std::span<const uint8_t, 32> s, uint8_t b, Poly& f) {
  uint8_t buf[128];
  uint8_t nb[1] = {b};
  Digest(EVP_shake256(), {s, nb}, buf, sizeof buf);
  for (size_t i = 0; i < kN; i++) {
    // Four bits per coefficient: x = b0 + b1, y = b2 + b3.
    uint8_t bits = uint8_t(buf[i / 2] >> (4 * (i % 2)));
    uint32_t x = (bits & 1) + ((bits >> 1) & 1);
    uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    // The difference lies in -2..2; adding q keeps it unsigned, so -1 is stored as 3328.
    f[i] = Reduce(x + kQ - y);
  }
}

void Encode12(const Poly& f, uint8_t* out) {
  for (size_t i = 0; i < kN / 2; i++) {
    uint16_t a = f[2 * i], b = f[2 * i + 1];
    out[3 * i] = uint8_t(a);
    out[3 * i + 1] = uint8_t(a >> 8 | b << 4);
    out[3 * i + 2] = uint8_t(b >> 4);
  }
}
// Returns false when a coefficient is not below q.
bool Decode12(const uint8_t* in, Poly& f) {
  uint16_t bad = 0;
  for (size_t i = 0; i < kN / 2; i++) {
    uint16_t a = uint16_t(in[3 * i] | (in[3 * i + 1] & 0x0f) << 8);
    uint16_t b = uint16_t(in[3 * i + 1] >> 4 | in[3 * i + 2] << 4);
    // Range failures are gathered without an early exit, and the values are reduced anyway, so f
    // stays in [0, q) whatever the result.
    bad |= uint16_t(a >= kQ) | uint16_t(b >= kQ);
    f[2 * i] = Reduce(a);
    f[2 * i + 1] = Reduce(b);
  }
  return bad == 0;
}

inline uint16_t Compress(uint16_t x, int d) {
  // round(2^d * x / q) mod 2^d; the division is by a constant, so it
  // compiles to a multiplication and takes constant time.
  uint32_t v = ((uint32_t(x) << d) + kQ / 2) / kQ;
  // The mask wraps values that round up to 2^d back to 0: with d = 1, x = 3328 gives 2, hence 0,
  // as it lies next to q.
  return uint16_t(v & ((1u << d) - 1));
}
inline uint16_t Decompress(uint16_t y, int d) {
  return uint16_t((uint32_t(y) * kQ + (1u << (d - 1))) >> d);
}

// Packs d bits per coefficient, lowest first, into exactly 32 * d bytes, so nothing remains in acc
// at the end. Values must be below 2^d or they would spill into their neighbours.
void EncodeBits(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < kN; i++) {
    acc |= uint32_t(f[i]) << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = uint8_t(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}
void DecodeBits(const uint8_t* in, int d, Poly& f) {
  uint32_t acc = 0;
  int bits = 0;
  size_t p = 0;
  for (size_t i = 0; i < kN; i++) {
    while (bits < d) {
      acc |= uint32_t(in[p++]) << bits;
      bits += 8;
    }
    f[i] = uint16_t(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
}

// The column index goes into the hash before the row index. Key generation reads a[i][j] and
// encryption a[j][i], the transpose, so swapping the order on one side alone would break
// decryption.
void ExpandA(std::span<const uint8_t, 32> rho, std::array<Vec, kK>& a) {
  for (int i = 0; i < kK; i++)
    for (int j = 0; j < kK; j++) SampleNtt(rho, uint8_t(j), uint8_t(i), a[size_t(i)][size_t(j)]);
}

void PkeKeyGen(std::span<const uint8_t, 32> d, uint8_t* ek, uint8_t* dkPke) {
  uint8_t g[64];
  uint8_t kb[1] = {kK};
  Digest(EVP_sha3_512(), {d, kb}, g, 64);
  // rho and sigma are views into g, so g can be wiped only after the last use of both.
  std::span<const uint8_t, 32> rho(g, 32), sigma(g + 32, 32);
  std::array<Vec, kK> a;
  ExpandA(rho, a);
  Vec s, e;
  uint8_t n = 0;
  // The counter runs on from s into e, giving every polynomial its own PRF input; restarting it
  // would make e equal to s.
  for (auto& p : s) SampleCbd(sigma, n++, p);
  for (auto& p : e) SampleCbd(sigma, n++, p);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  for (size_t i = 0; i < kK; i++) {
    Poly t = e[i];
    for (size_t j = 0; j < kK; j++) MulAcc(t, a[i][j], s[j]);
    Encode12(t, ek + i * kPolyBytes);
    Encode12(s[i], dkPke + i * kPolyBytes);
  }
  std::memcpy(ek + kK * kPolyBytes, rho.data(), 32);
  OPENSSL_cleanse(g, sizeof g);
}

void PkeEncrypt(const Vec& tHat, std::span<const uint8_t, 32> rho, std::span<const uint8_t, 32> m,
                std::span<const uint8_t, 32> r, uint8_t* ct) {
  std::array<Vec, kK> a;
  ExpandA(rho, a);
  Vec y, e1;
  Poly e2;
  uint8_t n = 0;
  for (auto& p : y) SampleCbd(r, n++, p);
  for (auto& p : e1) SampleCbd(r, n++, p);
  SampleCbd(r, n, e2);
  for (auto& p : y) Ntt(p);
  for (size_t i = 0; i < kK; i++) {
    Poly u{};
    for (size_t j = 0; j < kK; j++) MulAcc(u, a[j][i], y[j]);
    InvNtt(u);
    // e1 was never transformed, so it is added only after InvNtt.
    for (size_t c = 0; c < kN; c++) u[c] = Compress(Add(u[c], e1[i][c]), kDu);
    EncodeBits(u, kDu, ct + i * 320);
  }
  Poly v{};
  for (size_t j = 0; j < kK; j++) MulAcc(v, tHat[j], y[j]);
  InvNtt(v);
  for (size_t c = 0; c < kN; c++) {
    uint16_t bit = uint16_t((m[c / 8] >> (c % 8)) & 1);
    // Negating the bit gives zero or all ones, so a set bit becomes 1665, about q / 2, without a
    // branch.
    uint16_t mu = uint16_t((-bit) & ((kQ + 1) / 2));  // Decompress_1
    v[c] = Compress(Add(Add(v[c], e2[c]), mu), kDv);
  }
  EncodeBits(v, kDv, ct + kK * 320);
}

void PkeDecrypt(const uint8_t* dkPke, const uint8_t* ct, uint8_t m[32]) {
  Poly w{};
  for (size_t i = 0; i < kK; i++) {
    Poly u, s;
    DecodeBits(ct + i * 320, kDu, u);
    for (auto& c : u) c = Decompress(c, kDu);
    Ntt(u);
    Decode12(dkPke + i * kPolyBytes, s);
    MulAcc(w, s, u);
  }
  InvNtt(w);
  Poly v;
  DecodeBits(ct + kK * 320, kDv, v);
  std::memset(m, 0, 32);
  for (size_t c = 0; c < kN; c++) {
    // What remains is the message term plus small noise. Compressing to one bit maps 833..2496 to
    // 1 and the rest to 0.
    uint16_t x = Sub(Decompress(v[c], kDv), w[c]);
    m[c / 8] |= uint8_t(Compress(x, 1) << (c % 8));
  }
}

bool ParseEk(std::span<const uint8_t> ek, Vec& t) {
  bool ok = true;
  // The non-short-circuit &= decodes every polynomial even after a failure. The caller must have
  // checked the length.
  for (size_t i = 0; i < kK; i++) ok &= Decode12(ek.data() + i * kPolyBytes, t[i]);
  return ok;
}

}  // namespace

// Lays out dk as the secret vector (1152 bytes), ek (1184), the SHA3-256 of ek (32) and z (32). ek
// must be complete before it is copied and hashed.
void MlKem768::KeyGenInternal(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z,
                              EncapsulationKey& ek, DecapsulationKey& dk) {
  PkeKeyGen(d, ek.data(), dk.data());
  std::memcpy(dk.data() + kK * kPolyBytes, ek.data(), ek.size());
  Digest(EVP_sha3_256(), {ek}, dk.data() + kK * kPolyBytes + ek.size(), 32);
  std::memcpy(dk.data() + kK * kPolyBytes + ek.size() + 32, z.data(), 32);
}

Error MlKem768::KeyGen(EncapsulationKey& ek, DecapsulationKey& dk) {
  uint8_t seed[64];
  if (RAND_bytes(seed, sizeof seed) != 1) return Error::New("mlkem768: random source failed");
  KeyGenInternal(std::span<const uint8_t, 32>(seed, 32), std::span<const uint8_t, 32>(seed + 32, 32), ek, dk);
  OPENSSL_cleanse(seed, sizeof seed);
  return {};
}

Error MlKem768::EncapsInternal(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m, SharedSecret& key,
                               Ciphertext& ct) {
  if (ek.size() != kEncapsulationKeySize) return Error::New("mlkem768: invalid encapsulation key size");
  Vec t;
  if (!ParseEk(ek, t)) return Error::New("mlkem768: invalid encapsulation key");
  uint8_t h[32], kr[64];
  Digest(EVP_sha3_256(), {ek}, h, 32);
  // The first half of kr becomes the shared key, the second the encryption randomness, so both
  // follow from m and the hash of ek.
  Digest(EVP_sha3_512(), {m, std::span<const uint8_t>(h, 32)}, kr, 64);
  PkeEncrypt(t, std::span<const uint8_t, 32>(ek.data() + kK * kPolyBytes, 32), m,
             std::span<const uint8_t, 32>(kr + 32, 32), ct.data());
  std::memcpy(key.data(), kr, 32);
  OPENSSL_cleanse(kr, sizeof kr);
  return {};
}

Error MlKem768::Encaps(std::span<const uint8_t> ek, SharedSecret& key, Ciphertext& ct) {
  uint8_t m[32];
  if (RAND_bytes(m, sizeof m) != 1) return Error::New("mlkem768: random source failed");
  // The error is held rather than returned at once so that m is wiped on failure too.
  Error err = EncapsInternal(ek, std::span<const uint8_t, 32>(m, 32), key, ct);
  OPENSSL_cleanse(m, sizeof m);
  return err;
}

// A ciphertext of the right size that does not match still returns success, with a key derived
// from z and ct; the caller sees no error.
Error MlKem768::Decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct, SharedSecret& key) {
  if (dk.size() != kDecapsulationKeySize) return Error::New("mlkem768: invalid decapsulation key size");
  if (ct.size() != kCiphertextSize) return Error::New("mlkem768: invalid ciphertext size");
  const uint8_t* dkPke = dk.data();
  std::span<const uint8_t> ek(dk.data() + kK * kPolyBytes, kEncapsulationKeySize);
  const uint8_t* h = ek.data() + ek.size();
  const uint8_t* z = h + 32;
  uint8_t m[32], kr[64], kBar[32];
  PkeDecrypt(dkPke, ct.data(), m);
  Digest(EVP_sha3_512(), {std::span<const uint8_t>(m, 32), std::span<const uint8_t>(h, 32)}, kr, 64);
  Digest(EVP_shake256(), {std::span<const uint8_t>(z, 32), ct}, kBar, 32);
  Vec t;
  ParseEk(ek, t);
  Ciphertext again;
  PkeEncrypt(t, std::span<const uint8_t, 32>(ek.data() + kK * kPolyBytes, 32),
             std::span<const uint8_t, 32>(m, 32), std::span<const uint8_t, 32>(kr + 32, 32), again.data());
  // Implicit rejection: choose between K' and K-bar without branching on
  // whether the re-encryption matched.
  uint8_t diff = uint8_t(CRYPTO_memcmp(again.data(), ct.data(), kCiphertextSize) != 0);
  // A mismatch turns 1 into 0xff and selects kBar; a match leaves 0 and selects kr.
  uint8_t mask = uint8_t(-diff);
  for (size_t i = 0; i < 32; i++) key[i] = uint8_t((kr[i] & ~mask) | (kBar[i] & mask));
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(kr, sizeof kr);
  OPENSSL_cleanse(kBar, sizeof kBar);
  return {};
}

// Same decrypt and re-encrypt check as Decaps, but a mismatch selects z itself, and the selected
// value is then hashed with the digest of ct. The same inputs therefore yield a different key from
// Decaps.
Error MlKem768::DecapsKyber768Draft(std::span<const uint8_t> dk, std::span<const uint8_t> ct,
                                    SharedSecret& key) {
  if (dk.size() != kDecapsulationKeySize) return Error::New("mlkem768: invalid decapsulation key size");
  if (ct.size() != kCiphertextSize) return Error::New("mlkem768: invalid ciphertext size");
  std::span<const uint8_t> ek(dk.data() + kK * kPolyBytes, kEncapsulationKeySize);
  const uint8_t* h = ek.data() + ek.size();
  const uint8_t* z = h + 32;
  uint8_t m[32], kr[64], hc[32], pre[32];
  PkeDecrypt(dk.data(), ct.data(), m);
  Digest(EVP_sha3_512(), {std::span<const uint8_t>(m, 32), std::span<const uint8_t>(h, 32)}, kr, 64);
  Vec t;
  ParseEk(ek, t);
  Ciphertext again;
  PkeEncrypt(t, std::span<const uint8_t, 32>(ek.data() + kK * kPolyBytes, 32),
             std::span<const uint8_t, 32>(m, 32), std::span<const uint8_t, 32>(kr + 32, 32), again.data());
  uint8_t diff = uint8_t(CRYPTO_memcmp(again.data(), ct.data(), kCiphertextSize) != 0);
  uint8_t mask = uint8_t(-diff);
  for (size_t i = 0; i < 32; i++) pre[i] = uint8_t((kr[i] & ~mask) | (z[i] & mask));
  Digest(EVP_sha3_256(), {ct}, hc, 32);
  Digest(EVP_shake256(), {std::span<const uint8_t>(pre, 32), std::span<const uint8_t>(hc, 32)}, key.data(),
         32);
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(kr, sizeof kr);
  OPENSSL_cleanse(pre, sizeof pre);
  return {};
}

}  // namespace zantor::platform::crypto
