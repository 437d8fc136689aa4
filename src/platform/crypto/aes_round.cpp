/*
 * Runs a 16-byte state through full AES encryption rounds, with round keys either given directly
 * or mixed from key bytes and a permuted tweak. Each form has a portable version and one per
 * supported instruction set, and they must agree byte for byte. The public functions pick between
 * them: x86-64 tests a flag set at startup, while ARM settles it when compiling. Nothing here
 * expands a key or keeps state between calls; callers supply all the subkeys.
 */
#include "platform/crypto/aes_round.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__ARM_FEATURE_AES)
#include <arm_neon.h>
#endif

namespace zantor::platform::crypto::internal {
namespace {

// Indexed by a whole state byte, so the 256 entries cover every index without a bounds check.
const uint8_t kSbox[256] = {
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
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

uint8_t xtime(uint8_t x) {
  // Doubles x in AES's field. The negated top bit is a mask of all zeros or all ones, so the
  // reduction needs no branch: 0x80 shifts to 0x100, XOR 0x1b gives 0x11b, and the cast leaves
  // 0x1b.
  return uint8_t((x << 1) ^ (0x1b & -(x >> 7)));
}

// The state is column-major: byte r + 4c is row r of column c.
void portableRounds(uint8_t s[16], const uint8_t* keys, int n) {
  for (int k = 0; k < n; k++) {
    // SubBytes and ShiftRows go to a second array, since a column draws on bytes of all four
    // columns of s. For r = 1, c = 3 the source column is (3 + 1) & 3 = 0, so t[13] comes from
    // s[1].
    uint8_t t[16];
    for (int c = 0; c < 4; c++)
      for (int r = 0; r < 4; r++) t[r + 4 * c] = kSbox[s[r + 4 * ((c + r) & 3)]];
    for (int c = 0; c < 4; c++) {
      uint8_t* col = t + 4 * c;
      // MixColumns with few doublings: a0 ^ all is a1 ^ a2 ^ a3, and adding xtime(a0 ^ a1) makes
      // it 2 a0 + 3 a1 + a2 + a3. The inputs are copied out first, and the other rows follow by
      // rotation.
      uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3], all = a0 ^ a1 ^ a2 ^ a3;
      s[4 * c + 0] = a0 ^ all ^ xtime(a0 ^ a1);
      s[4 * c + 1] = a1 ^ all ^ xtime(a1 ^ a2);
      s[4 * c + 2] = a2 ^ all ^ xtime(a2 ^ a3);
      s[4 * c + 3] = a3 ^ all ^ xtime(a3 ^ a0);
    }
    for (int i = 0; i < 16; i++) s[i] ^= keys[16 * k + i];
  }
}

// Reads n + 1 subkeys, so keys and perms must each hold 16 (n + 1) bytes, and the entries of perms
// must be below 16 to stay inside tweak.
void portableTweaked(uint8_t s[16], const uint8_t tweak[16], const uint8_t* keys, const uint8_t* perms,
                     int n) {
  uint8_t k[16];
  for (int j = 0; j < 16; j++) s[j] ^= keys[j] ^ tweak[perms[j]];
  for (int i = 1; i <= n; i++) {
    for (int j = 0; j < 16; j++) k[j] = keys[16 * i + j] ^ tweak[perms[16 * i + j]];
    // One round per call, because k holds just the current round's subkey.
    portableRounds(s, k, 1);
  }
}

#if defined(__x86_64__)
// The target attribute allows these instructions here whatever the file's own flags, so a caller
// must check the CPU first. The shuffle matches the portable lookup for indices 0 to 15; one with
// its top bit set would yield zero.
__attribute__((target("aes,ssse3"))) void niTweaked(uint8_t s[16], const uint8_t tweak[16],
                                                    const uint8_t* keys, const uint8_t* perms, int n) {
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const __m128i t = load(tweak);
  __m128i x = _mm_xor_si128(load(s), _mm_xor_si128(load(keys), _mm_shuffle_epi8(t, load(perms))));
  for (int i = 1; i <= n; i++)
    x = _mm_aesenc_si128(x, _mm_xor_si128(load(keys + 16 * i), _mm_shuffle_epi8(t, load(perms + 16 * i))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), x);
}

// One aesenc is a whole portable round, key XOR included, so the loop needs no extra step.
__attribute__((target("aes,sse2"))) void niRounds(uint8_t s[16], const uint8_t* keys, int n) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  for (int k = 0; k < n; k++)
    x = _mm_aesenc_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 16 * k)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), x);
}

// One flag guards both functions above, so it also asks for SSSE3, which only the tweaked one
// needs for its byte shuffle.
const bool kHardware = __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
#elif defined(__aarch64__) && defined(__ARM_FEATURE_AES)
void armRounds(uint8_t s[16], const uint8_t* keys, int n) {
  uint8x16_t x = vld1q_u8(s);
  const uint8x16_t zero = vdupq_n_u8(0);
  // AESE XORs its key before SubBytes, not after MixColumns. It therefore gets a zero key, and the
  // real one is XORed in at the end to match aesenc.
  for (int k = 0; k < n; k++) x = veorq_u8(vaesmcq_u8(vaeseq_u8(x, zero)), vld1q_u8(keys + 16 * k));
  vst1q_u8(s, x);
}

// The table lookup does the byte pick here; an index of 16 or more would give zero.
void armTweaked(uint8_t s[16], const uint8_t tweak[16], const uint8_t* keys, const uint8_t* perms, int n) {
  const uint8x16_t t = vld1q_u8(tweak), zero = vdupq_n_u8(0);
  uint8x16_t x = veorq_u8(vld1q_u8(s), veorq_u8(vld1q_u8(keys), vqtbl1q_u8(t, vld1q_u8(perms))));
  for (int i = 1; i <= n; i++) {
    uint8x16_t k = veorq_u8(vld1q_u8(keys + 16 * i), vqtbl1q_u8(t, vld1q_u8(perms + 16 * i)));
    x = veorq_u8(vaesmcq_u8(vaeseq_u8(x, zero)), k);
  }
  vst1q_u8(s, x);
}

const bool kHardware = true;
#else
const bool kHardware = false;
#endif

}  // namespace

void AesRounds(uint8_t s[16], const uint8_t* keys, int n) {
#if defined(__x86_64__)
  if (kHardware) return niRounds(s, keys, n);
#elif defined(__aarch64__) && defined(__ARM_FEATURE_AES)
  // This return is unconditional, so the portable call below is not reached in such a build.
  return armRounds(s, keys, n);
#endif
  portableRounds(s, keys, n);
}

void TweakedRounds(uint8_t s[16], const uint8_t tweak[16], const uint8_t* keys, const uint8_t* perms, int n) {
#if defined(__x86_64__)
  if (kHardware) return niTweaked(s, tweak, keys, perms, n);
#elif defined(__aarch64__) && defined(__ARM_FEATURE_AES)
  return armTweaked(s, tweak, keys, perms, n);
#endif
  portableTweaked(s, tweak, keys, perms, n);
}

// Skips the hardware choice, so a test can compare it with TweakedRounds on the same input.
void TweakedRoundsPortable(uint8_t s[16], const uint8_t tweak[16], const uint8_t* keys, const uint8_t* perms,
                           int n) {
  portableTweaked(s, tweak, keys, perms, n);
}

void AesRoundsPortable(uint8_t s[16], const uint8_t* keys, int n) {
  portableRounds(s, keys, n);
}

bool AesRoundsInHardware() {
  return kHardware;
}

}  // namespace zantor::platform::crypto::internal
