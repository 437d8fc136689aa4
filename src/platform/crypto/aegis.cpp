// AEGIS-128L and AEGIS-256 with 128-bit tags, as the IRTF CFRG
// specification "The AEGIS Family of Authenticated Encryption Algorithms"
// (draft-irtf-cfrg-aegis-aead) defines them: the 8 x 128-bit (AEGIS-128L)
// and 6 x 128-bit (AEGIS-256) states, their initialisation from key and
// nonce with the Fibonacci constants C0 and C1, absorption of the zero-padded
// associated data, encryption of the zero-padded message (the last partial
// block updating the state with its zero-padded plaintext), and finalisation
// over the bit lengths with the 128-bit tag as the xor of S0..S6 (AEGIS-128L)
// or S0..S5 (AEGIS-256).
//
// The state update is one AES encryption round per word. Where the CPU has
// AES instructions (AES-NI, the ARMv8 crypto extension) the round is one
// instruction; elsewhere a byte-table round is used, which unlike the
// instructions is not free of cache-timing leaks.
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

#include "platform/crypto/aead_core.h"

#if defined(__x86_64__) && defined(__AES__)
#include <immintrin.h>
#define ZANTOR_AEGIS_NI 1
#elif defined(__aarch64__) && defined(__ARM_FEATURE_AES)
#include <arm_neon.h>
#define ZANTOR_AEGIS_ARM 1
#endif

namespace zantor::platform::crypto::internal {

namespace {

std::atomic<bool> gPortable{false};

const uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                         0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
const uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                         0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

// The portable AES round: SubBytes, ShiftRows, MixColumns, AddRoundKey on
// the column-major byte layout of FIPS 197.
struct TableOps {
  struct V {
    uint8_t b[16];
  };
  static const uint8_t* sbox() {
    static const uint8_t s[256] = {
        0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
        0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
        0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
        0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
        0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
        0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
        0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
        0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
        0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
        0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
        0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
        0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
        0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
        0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
        0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
        0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};
    return s;
  }
  static V load(const uint8_t* p) {
    V v;
    std::memcpy(v.b, p, 16);
    return v;
  }
  static void store(uint8_t* p, const V& v) { std::memcpy(p, v.b, 16); }
  static V x(const V& a, const V& b) {
    V r;
    for (int i = 0; i < 16; i++) r.b[i] = a.b[i] ^ b.b[i];
    return r;
  }
  static V andv(const V& a, const V& b) {
    V r;
    for (int i = 0; i < 16; i++) r.b[i] = a.b[i] & b.b[i];
    return r;
  }
  static uint8_t xtime(uint8_t v) { return uint8_t(v << 1 ^ (0x1b & (0 - (v >> 7)))); }
  static V round(const V& in, const V& rk) {
    const uint8_t* s = sbox();
    uint8_t t[16];
    for (int c = 0; c < 4; c++)
      for (int r = 0; r < 4; r++) t[4 * c + r] = s[in.b[4 * ((c + r) % 4) + r]];
    V out;
    for (int c = 0; c < 4; c++) {
      uint8_t a0 = t[4 * c], a1 = t[4 * c + 1], a2 = t[4 * c + 2], a3 = t[4 * c + 3];
      uint8_t all = a0 ^ a1 ^ a2 ^ a3;
      out.b[4 * c] = a0 ^ all ^ xtime(a0 ^ a1) ^ rk.b[4 * c];
      out.b[4 * c + 1] = a1 ^ all ^ xtime(a1 ^ a2) ^ rk.b[4 * c + 1];
      out.b[4 * c + 2] = a2 ^ all ^ xtime(a2 ^ a3) ^ rk.b[4 * c + 2];
      out.b[4 * c + 3] = a3 ^ all ^ xtime(a3 ^ a0) ^ rk.b[4 * c + 3];
    }
    return out;
  }
};

#if ZANTOR_AEGIS_NI
struct HwOps {
  using V = __m128i;
  static V load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V x(V a, V b) { return _mm_xor_si128(a, b); }
  static V andv(V a, V b) { return _mm_and_si128(a, b); }
  static V round(V in, V rk) { return _mm_aesenc_si128(in, rk); }
};
bool HwAvailable() {
  static const bool ok = __builtin_cpu_supports("aes");
  return ok;
}
#elif ZANTOR_AEGIS_ARM
struct HwOps {
  using V = uint8x16_t;
  static V load(const uint8_t* p) { return vld1q_u8(p); }
  static void store(uint8_t* p, V v) { vst1q_u8(p, v); }
  static V x(V a, V b) { return veorq_u8(a, b); }
  static V andv(V a, V b) { return vandq_u8(a, b); }
  // AESE adds the key before SubBytes, so a zero key and an xor after
  // MixColumns give the round in the order AEGIS uses.
  static V round(V in, V rk) { return veorq_u8(vaesmcq_u8(vaeseq_u8(in, vdupq_n_u8(0))), rk); }
};
bool HwAvailable() {
  return true;
}
#endif

void lengths(uint8_t out[16], size_t adLen, size_t msgLen) {
  uint64_t a = uint64_t(adLen) * 8, m = uint64_t(msgLen) * 8;
  for (int i = 0; i < 8; i++) {
    out[i] = uint8_t(a >> (8 * i));
    out[8 + i] = uint8_t(m >> (8 * i));
  }
}

// Both variants share the message loop: Rate is the bytes absorbed per
// update (32 for AEGIS-128L, 16 for AEGIS-256).
template <class O>
struct Aegis128L {
  using V = typename O::V;
  static constexpr size_t Rate = 32;
  V s[8];

  void update(V m0, V m1) {
    V t = s[7];
    s[7] = O::round(s[6], s[7]);
    s[6] = O::round(s[5], s[6]);
    s[5] = O::round(s[4], s[5]);
    s[4] = O::round(s[3], O::x(s[4], m1));
    s[3] = O::round(s[2], s[3]);
    s[2] = O::round(s[1], s[2]);
    s[1] = O::round(s[0], s[1]);
    s[0] = O::round(t, O::x(s[0], m0));
  }
  void init(const uint8_t* key, const uint8_t* nonce) {
    V k = O::load(key), n = O::load(nonce), c0 = O::load(kC0), c1 = O::load(kC1);
    s[0] = O::x(k, n);
    s[1] = c1;
    s[2] = c0;
    s[3] = c1;
    s[4] = O::x(k, n);
    s[5] = O::x(k, c0);
    s[6] = O::x(k, c1);
    s[7] = O::x(k, c0);
    for (int i = 0; i < 10; i++) update(n, k);
  }
  void absorb(const uint8_t* b) { update(O::load(b), O::load(b + 16)); }
  // One whole block in registers; the state absorbs the plaintext.
  void block(const uint8_t* in, uint8_t* out, bool decrypt) {
    V z0 = O::x(O::x(s[6], s[1]), O::andv(s[2], s[3]));
    V z1 = O::x(O::x(s[2], s[5]), O::andv(s[6], s[7]));
    V i0 = O::load(in), i1 = O::load(in + 16);
    V o0 = O::x(i0, z0), o1 = O::x(i1, z1);
    O::store(out, o0);
    O::store(out + 16, o1);
    if (decrypt)
      update(o0, o1);
    else
      update(i0, i1);
  }
  // The keystream of a partial last block.
  void keystream(uint8_t* z) {
    O::store(z, O::x(O::x(s[6], s[1]), O::andv(s[2], s[3])));
    O::store(z + 16, O::x(O::x(s[2], s[5]), O::andv(s[6], s[7])));
  }
  void finalize(uint8_t tag[16], size_t adLen, size_t msgLen) {
    uint8_t l[16];
    lengths(l, adLen, msgLen);
    V t = O::x(s[2], O::load(l));
    for (int i = 0; i < 7; i++) update(t, t);
    V r = s[0];
    for (int i = 1; i < 7; i++) r = O::x(r, s[i]);
    O::store(tag, r);
  }
};

template <class O>
struct Aegis256 {
  using V = typename O::V;
  static constexpr size_t Rate = 16;
  V s[6];

  void update(V m) {
    V t = s[5];
    s[5] = O::round(s[4], s[5]);
    s[4] = O::round(s[3], s[4]);
    s[3] = O::round(s[2], s[3]);
    s[2] = O::round(s[1], s[2]);
    s[1] = O::round(s[0], s[1]);
    s[0] = O::round(t, O::x(s[0], m));
  }
  void init(const uint8_t* key, const uint8_t* nonce) {
    V k0 = O::load(key), k1 = O::load(key + 16), n0 = O::load(nonce), n1 = O::load(nonce + 16);
    V c0 = O::load(kC0), c1 = O::load(kC1);
    s[0] = O::x(k0, n0);
    s[1] = O::x(k1, n1);
    s[2] = c1;
    s[3] = c0;
    s[4] = O::x(k0, c0);
    s[5] = O::x(k1, c1);
    V kn0 = O::x(k0, n0), kn1 = O::x(k1, n1);
    for (int i = 0; i < 4; i++) {
      update(k0);
      update(k1);
      update(kn0);
      update(kn1);
    }
  }
  void absorb(const uint8_t* b) { update(O::load(b)); }
  void block(const uint8_t* in, uint8_t* out, bool decrypt) {
    V z = O::x(O::x(O::x(s[1], s[4]), s[5]), O::andv(s[2], s[3]));
    V i = O::load(in), o = O::x(i, z);
    O::store(out, o);
    update(decrypt ? o : i);
  }
  void keystream(uint8_t* z) { O::store(z, O::x(O::x(O::x(s[1], s[4]), s[5]), O::andv(s[2], s[3]))); }
  void finalize(uint8_t tag[16], size_t adLen, size_t msgLen) {
    uint8_t l[16];
    lengths(l, adLen, msgLen);
    V t = O::x(s[3], O::load(l));
    for (int i = 0; i < 7; i++) update(t);
    V r = s[0];
    for (int i = 1; i < 6; i++) r = O::x(r, s[i]);
    O::store(tag, r);
  }
};

// The message passes in place-safe steps: each block is loaded whole before
// its output is stored, and the state absorbs the plaintext afterwards.
template <class S>
void run(S& st, const uint8_t* key, ByteView nonce, const uint8_t* in, uint8_t* out, size_t n, ByteView ad,
         bool decrypt, uint8_t tag[16]) {
  constexpr size_t R = S::Rate;
  st.init(key, nonce.data());
  size_t i = 0;
  for (; i + R <= ad.size(); i += R) st.absorb(ad.data() + i);
  if (i < ad.size()) {
    uint8_t pad[R] = {};
    std::memcpy(pad, ad.data() + i, ad.size() - i);
    st.absorb(pad);
  }
  uint8_t z[R], p[R];
  for (i = 0; i + R <= n; i += R) st.block(in + i, out + i, decrypt);
  if (i < n) {
    size_t left = n - i;
    std::memset(p, 0, R);
    st.keystream(z);
    for (size_t j = 0; j < left; j++) {
      uint8_t c = in[i + j] ^ z[j];
      p[j] = decrypt ? c : in[i + j];
      out[i + j] = c;
    }
    st.absorb(p);
  }
  OPENSSL_cleanse(z, sizeof z);
  OPENSSL_cleanse(p, sizeof p);
  st.finalize(tag, ad.size(), n);
}

template <template <class> class S>
class Aegis final : public AeadCore {
 public:
  explicit Aegis(ByteView key) : keyLen_(key.size()) { std::memcpy(key_, key.data(), key.size()); }
  ~Aegis() override { OPENSSL_cleanse(key_, sizeof key_); }

  bool Seal(uint8_t* out, ByteView nonce, ByteView pt, ByteView ad) override {
    seal(out, nonce, pt.data(), pt.size(), ad, false, out + pt.size());
    return true;
  }
  bool Open(uint8_t* out, ByteView nonce, ByteView ct, const uint8_t tag[16], ByteView ad) override {
    uint8_t want[16];
    seal(out, nonce, ct.data(), ct.size(), ad, true, want);
    if (CRYPTO_memcmp(want, tag, 16) == 0) return true;
    OPENSSL_cleanse(out, ct.size());
    return false;
  }

 private:
  void seal(uint8_t* out, ByteView nonce, const uint8_t* in, size_t n, ByteView ad, bool decrypt,
            uint8_t* tag) {
#if ZANTOR_AEGIS_NI || ZANTOR_AEGIS_ARM
    if (HwAvailable() && !gPortable.load(std::memory_order_relaxed)) {
      S<HwOps> st;
      run(st, key_, nonce, in, out, n, ad, decrypt, tag);
      OPENSSL_cleanse(&st, sizeof st);
      return;
    }
#endif
    S<TableOps> st;
    run(st, key_, nonce, in, out, n, ad, decrypt, tag);
    OPENSSL_cleanse(&st, sizeof st);
  }
  size_t keyLen_;
  uint8_t key_[32];
};

}  // namespace

void AegisUsePortableRound(bool on) {
  gPortable.store(on);
}

std::unique_ptr<AeadCore> NewAegis128L(ByteView key) {
  return std::make_unique<Aegis<Aegis128L>>(key);
}
std::unique_ptr<AeadCore> NewAegis256(ByteView key) {
  return std::make_unique<Aegis<Aegis256>>(key);
}

}  // namespace zantor::platform::crypto::internal
