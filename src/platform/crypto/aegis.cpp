// AEGIS-128L and AEGIS-256 with 128-bit tags, as the IRTF CFRG draft
// "The AEGIS Family of Authenticated Encryption Algorithms"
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
#include "platform/crypto/aes_round.h"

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

// The portable AES round (aes_round.h) on 16-byte values.
struct TableOps {
  struct V {
    uint8_t b[16];
  };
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
  static V round(const V& in, const V& rk) {
    V out = in;
    AesRoundsPortable(out.b, rk.b, 1);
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
