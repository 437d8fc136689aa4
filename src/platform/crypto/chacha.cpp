#include "platform/crypto/chacha.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace zantor::platform::crypto {

namespace {

inline uint32_t rotl(uint32_t v, int c) {
  return (v << c) | (v >> (32 - c));
}
inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

#define QR(a, b, c, d) \
  a += b;              \
  d = rotl(d ^ a, 16); \
  c += d;              \
  b = rotl(b ^ c, 12); \
  a += b;              \
  d = rotl(d ^ a, 8);  \
  c += d;              \
  b = rotl(b ^ c, 7);

void rounds(uint32_t x[16], int n) {
  for (int i = 0; i < n; i += 2) {
    QR(x[0], x[4], x[8], x[12]);
    QR(x[1], x[5], x[9], x[13]);
    QR(x[2], x[6], x[10], x[14]);
    QR(x[3], x[7], x[11], x[15]);
    QR(x[0], x[5], x[10], x[15]);
    QR(x[1], x[6], x[11], x[12]);
    QR(x[2], x[7], x[8], x[13]);
    QR(x[3], x[4], x[9], x[14]);
  }
}

// Four blocks at once in 128-bit lanes (the compiler's vector extension,
// which both the x86-64 and the arm64 builds turn into SIMD): the scalar
// core alone runs the 8-round rows at a fraction of the libraries' speed.
typedef uint32_t v4 __attribute__((vector_size(16)));
static_assert(std::endian::native == std::endian::little, "the four-block path stores words little-endian");

inline v4 rotv(v4 v, int c) {
  return (v << c) | (v >> (32 - c));
}

#define QRV(a, b, c, d) \
  a += b;               \
  d = rotv(d ^ a, 16);  \
  c += d;               \
  b = rotv(b ^ c, 12);  \
  a += b;               \
  d = rotv(d ^ a, 8);   \
  c += d;               \
  b = rotv(b ^ c, 7);

// Blocks for counters c .. c+3 of state s (64-bit counter over words 12
// and 13), XORed from src into dst (256 bytes each).
void xor4(const uint32_t s[16], int n, uint8_t* dst, const uint8_t* src) {
  v4 in[16], x[16];
  for (int i = 0; i < 16; i++) in[i] = v4{s[i], s[i], s[i], s[i]};
  const uint64_t c = uint64_t(s[13]) << 32 | s[12];
  for (int j = 0; j < 4; j++) {
    in[12][j] = uint32_t(c + uint64_t(j));
    in[13][j] = uint32_t((c + uint64_t(j)) >> 32);
  }
  for (int i = 0; i < 16; i++) x[i] = in[i];
  for (int i = 0; i < n; i += 2) {
    QRV(x[0], x[4], x[8], x[12]);
    QRV(x[1], x[5], x[9], x[13]);
    QRV(x[2], x[6], x[10], x[14]);
    QRV(x[3], x[7], x[11], x[15]);
    QRV(x[0], x[5], x[10], x[15]);
    QRV(x[1], x[6], x[11], x[12]);
    QRV(x[2], x[7], x[8], x[13]);
    QRV(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; i++) x[i] += in[i];
  for (int j = 0; j < 4; j++) {
    for (int i = 0; i < 16; i++) {
      uint32_t w;
      std::memcpy(&w, src + 64 * j + 4 * i, 4);
      w ^= x[i][j];  // little-endian hosts only (x86-64, arm64)
      std::memcpy(dst + 64 * j + 4 * i, &w, 4);
    }
  }
}

void setup(uint32_t s[16], const uint8_t key[32]) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; i++) s[4 + i] = load32(key + 4 * i);
}

}  // namespace

void HChaCha(uint8_t out[32], const uint8_t key[32], const uint8_t nonce16[16], int n) {
  uint32_t x[16];
  setup(x, key);
  for (int i = 0; i < 4; i++) x[12 + i] = load32(nonce16 + 4 * i);
  rounds(x, n);
  for (int i = 0; i < 4; i++) store32(out + 4 * i, x[i]);
  for (int i = 0; i < 4; i++) store32(out + 16 + 4 * i, x[12 + i]);
  OPENSSL_cleanse(x, sizeof x);
}

void ChaChaBlock(uint8_t out[64], const uint8_t key[32], const uint8_t in16[16], int n) {
  static_assert(std::endian::native == std::endian::little, "the block is stored as the host's words");
  uint32_t s[16], x[16];
  setup(s, key);
  for (int i = 0; i < 4; i++) s[12 + i] = load32(in16 + 4 * i);
  std::memcpy(x, s, sizeof x);
  // The 20-round case (once per QUIC packet) with a count the compiler
  // knows, so it unrolls the rounds.
  if (n == 20) {
    rounds(x, 20);
  } else {
    rounds(x, n);
  }
  // x becomes the output block itself: the rounds' result beside the block
  // would give the key away, the block alone does not. One wipe (of the
  // state with the key) then does.
  for (int i = 0; i < 16; i++) x[i] += s[i];
  std::memcpy(out, x, 64);
  OPENSSL_cleanse(s, sizeof s);
}

namespace {

// The wide form: state word i of 16 blocks in lane j of vector i, so the
// rounds are the scalar ones on whole vectors; a transpose then turns the
// 16 vectors into the 16 blocks.
typedef uint32_t v16 __attribute__((vector_size(64)));

#define ZANTOR_WIDE_ROT(x, c) (((x) << (c)) | ((x) >> (32 - (c))))
#define ZANTOR_WIDE_QR(a, b, c, d) \
  a += b;                          \
  d = ZANTOR_WIDE_ROT(d ^ a, 16);  \
  c += d;                          \
  b = ZANTOR_WIDE_ROT(b ^ c, 12);  \
  a += b;                          \
  d = ZANTOR_WIDE_ROT(d ^ a, 8);   \
  c += d;                          \
  b = ZANTOR_WIDE_ROT(b ^ c, 7);
#define ZANTOR_WIDE_DOUBLE_ROUND(x)            \
  ZANTOR_WIDE_QR(x[0], x[4], x[8], x[12])      \
  ZANTOR_WIDE_QR(x[1], x[5], x[9], x[13])      \
  ZANTOR_WIDE_QR(x[2], x[6], x[10], x[14])     \
  ZANTOR_WIDE_QR(x[3], x[7], x[11], x[15])     \
  ZANTOR_WIDE_QR(x[0], x[5], x[10], x[15])     \
  ZANTOR_WIDE_QR(x[1], x[6], x[11], x[12])     \
  ZANTOR_WIDE_QR(x[2], x[7], x[8], x[13])      \
  ZANTOR_WIDE_QR(x[3], x[4], x[9], x[14])

// Transposes the 16x16 word matrix in x: each step swaps one bit of the
// row index with the same bit of the lane index.
[[gnu::always_inline]] inline void wideTranspose(v16* x) {
  for (int i = 0; i < 16; i++) {
    if (i & 8) continue;
    v16 a = x[i], b = x[i + 8];
    x[i] = __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    x[i + 8] = __builtin_shufflevector(a, b, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
  }
  for (int i = 0; i < 16; i++) {
    if (i & 4) continue;
    v16 a = x[i], b = x[i + 4];
    x[i] = __builtin_shufflevector(a, b, 0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
    x[i + 4] = __builtin_shufflevector(a, b, 4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
  }
  for (int i = 0; i < 16; i++) {
    if (i & 2) continue;
    v16 a = x[i], b = x[i + 2];
    x[i] = __builtin_shufflevector(a, b, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
    x[i + 2] = __builtin_shufflevector(a, b, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
  }
  for (int i = 0; i < 16; i++) {
    if (i & 1) continue;
    v16 a = x[i], b = x[i + 1];
    x[i] = __builtin_shufflevector(a, b, 0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30);
    x[i + 1] = __builtin_shufflevector(a, b, 1, 17, 3, 19, 5, 21, 7, 23, 9, 25, 11, 27, 13, 29, 15, 31);
  }
}

struct WideOut {
  uint8_t* block0;
  uint8_t* dst;
  const uint8_t* src;
  size_t n;
};

// The first count blocks of a transposed batch: block 0 of the stream to
// its own place when asked for, the rest XORed over the message.
[[gnu::always_inline]] inline void wideEmit(const v16* x, size_t count, WideOut& o) {
  for (size_t j = 0; j < count; j++) {
    if (o.block0) {
      std::memcpy(o.block0, &x[j], 64);
      o.block0 = nullptr;
    } else if (o.n >= 64) {
      v16 m;
      std::memcpy(&m, o.src, 64);
      m ^= x[j];
      std::memcpy(o.dst, &m, 64);
      o.dst += 64;
      o.src += 64;
      o.n -= 64;
    } else {
      uint8_t k[64];
      std::memcpy(k, &x[j], 64);
      for (size_t i = 0; i < o.n; i++) o.dst[i] = o.src[i] ^ k[i];
      o.n = 0;
      return;
    }
  }
}

[[gnu::always_inline]] inline void wideXor(uint8_t* block0, uint8_t* dst, const uint8_t* src, size_t n,
                                           const uint8_t key[32], const uint8_t nonce[12], uint32_t counter) {
  uint32_t s[16];
  setup(s, key);
  s[12] = 0;
  for (int i = 0; i < 3; i++) s[13 + i] = load32(nonce + 4 * i);
  const v16 lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  WideOut o{block0, dst, src, n};
  while (o.block0 || o.n > 0) {
    const size_t blocks = (o.block0 ? 1 : 0) + (o.n + 63) / 64;
    const v16 ctr = (v16{} + counter) + lane;
    v16 x[16], y[16];
    for (int i = 0; i < 16; i++) x[i] = v16{} + s[i];
    x[12] = ctr;
    if (blocks > 16) {
      for (int i = 0; i < 16; i++) y[i] = x[i];
      y[12] = ctr + 16;
      for (int r = 0; r < 10; r++) {
        ZANTOR_WIDE_DOUBLE_ROUND(x)
        ZANTOR_WIDE_DOUBLE_ROUND(y)
      }
      for (int i = 0; i < 16; i++) {
        x[i] += v16{} + s[i];
        y[i] += v16{} + s[i];
      }
      x[12] += ctr;
      y[12] += ctr + 16;
      wideTranspose(x);
      wideTranspose(y);
      wideEmit(x, 16, o);
      wideEmit(y, std::min<size_t>(blocks - 16, 16), o);
      counter += 32;
    } else {
      for (int r = 0; r < 10; r++) {
        ZANTOR_WIDE_DOUBLE_ROUND(x)
      }
      for (int i = 0; i < 16; i++) x[i] += v16{} + s[i];
      x[12] += ctr;
      wideTranspose(x);
      wideEmit(x, blocks, o);
      counter += 16;
    }
  }
  OPENSSL_cleanse(s, sizeof s);
}

#undef ZANTOR_WIDE_DOUBLE_ROUND
#undef ZANTOR_WIDE_QR
#undef ZANTOR_WIDE_ROT

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512vl"))) void wideXor512(uint8_t* block0, uint8_t* dst, const uint8_t* src,
                                                             size_t n, const uint8_t key[32],
                                                             const uint8_t nonce[12], uint32_t counter) {
  wideXor(block0, dst, src, n, key, nonce, counter);
}
#endif

}  // namespace

bool ChaCha20WideAvailable() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return has;
#else
  return false;
#endif
}

void ChaCha20XorWide(uint8_t* block0, uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[32],
                     const uint8_t nonce[12], uint32_t counter) {
#if defined(__x86_64__)
  if (ChaCha20WideAvailable()) return wideXor512(block0, dst, src, n, key, nonce, counter);
#endif
  wideXor(block0, dst, src, n, key, nonce, counter);
}

namespace internal {
void ChaCha20XorWidePortable(uint8_t* block0, uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[32],
                             const uint8_t nonce[12], uint32_t counter) {
  wideXor(block0, dst, src, n, key, nonce, counter);
}
}  // namespace internal

ChaChaStream::ChaChaStream(const uint8_t key[32], std::span<const uint8_t> nonce, int r) : rounds_(r) {
  setup(state_, key);
  state_[12] = state_[13] = 0;
  if (nonce.size() == 8) {
    state_[14] = load32(nonce.data());
    state_[15] = load32(nonce.data() + 4);
  } else {  // 12 bytes: the constructor's callers pass no other size
    state_[13] = load32(nonce.data());
    state_[14] = load32(nonce.data() + 4);
    state_[15] = load32(nonce.data() + 8);
  }
}

ChaChaStream::~ChaChaStream() {
  OPENSSL_cleanse(state_, sizeof state_);
  OPENSSL_cleanse(block_, sizeof block_);
}

void ChaChaStream::Seek(uint32_t block) {
  state_[12] = block;
  used_ = 64;
}

void ChaChaStream::refill() {
  uint32_t x[16];
  std::memcpy(x, state_, sizeof x);
  rounds(x, rounds_);
  for (int i = 0; i < 16; i++) store32(block_ + 4 * i, x[i] + state_[i]);
  if (++state_[12] == 0) ++state_[13];
  used_ = 0;
}

void ChaChaStream::XorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) {
  // The rest of the current block first, then whole blocks eight bytes at
  // a time, then the start of a new block.
  while (n > 0 && used_ < 64) {
    *dst++ = *src++ ^ block_[used_++];
    n--;
  }
  while (n >= 256) {
    xor4(state_, rounds_, dst, src);
    uint64_t c = (uint64_t(state_[13]) << 32 | state_[12]) + 4;
    state_[12] = uint32_t(c);
    state_[13] = uint32_t(c >> 32);
    dst += 256;
    src += 256;
    n -= 256;
  }
  while (n >= 64) {
    refill();
    for (int i = 0; i < 64; i += 8) {
      uint64_t a, k;
      std::memcpy(&a, src + i, 8);
      std::memcpy(&k, block_ + i, 8);
      a ^= k;
      std::memcpy(dst + i, &a, 8);
    }
    used_ = 64;
    dst += 64;
    src += 64;
    n -= 64;
  }
  if (n > 0) {
    refill();
    for (size_t i = 0; i < n; i++) dst[i] = src[i] ^ block_[i];
    used_ = n;
  }
}

}  // namespace zantor::platform::crypto
