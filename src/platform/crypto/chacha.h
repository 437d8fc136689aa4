// The ChaCha core with a choice of rounds (20, 12 or 8), written here
// because libcrypto and libsodium only offer the 20-round cipher, while the
// proxy protocols also use ChaCha8 (in stream and AEAD form) and ChaCha20
// with the original 8-byte nonce layout. One core serves every form, so the
// 20-round results can be checked against the libraries and the 8-round
// ones share that code path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zantor::platform::crypto {

// HChaCha: the subkey derivation of the extended-nonce construction, from a
// 32-byte key and the first 16 bytes of a 24-byte nonce.
void HChaCha(uint8_t out[32], const uint8_t key[32], const uint8_t nonce16[16], int rounds);

// One ChaCha block of the RFC 8439 layout: in16 is the 32-bit block
// counter (little endian) followed by the 12-byte nonce. QUIC's ChaCha20
// header protection takes its mask from one such block per packet.
void ChaChaBlock(uint8_t out[64], const uint8_t key[32], const uint8_t in16[16], int rounds);

// The ChaCha20 key stream of the RFC 8439 layout (32-bit block counter
// from `counter`, 12-byte nonce) XORed over n bytes of src into dst; dst may
// be src. With block0 set, the stream's first block goes there whole (the
// AEAD's one-time MAC key) and the bytes take the blocks after it. Runs 16
// or 32 blocks at once in 512-bit vectors, two batches interleaved: a batch
// is bound by the rounds' latency, so two cost little more than one, and a
// QUIC packet (block 0 and up to 1,500 bytes) is one pass instead of the
// library's two batches and its per-message set-up. Only where the CPU has
// those vectors (ChaCha20WideAvailable); callers use the library elsewhere.
bool ChaCha20WideAvailable();
void ChaCha20XorWide(uint8_t* block0, uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[32],
                     const uint8_t nonce[12], uint32_t counter);
namespace internal {
// The same code built for the baseline CPU (slow), so the tests check it on
// any machine.
void ChaCha20XorWidePortable(uint8_t* block0, uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[32],
                             const uint8_t nonce[12], uint32_t counter);
}  // namespace internal

// A ChaCha keystream from block counter 0. The 8-byte nonce form keeps the
// original layout (64-bit counter in words 12-13, nonce in 14-15); the
// 12-byte form the RFC 8439 layout (counter in word 12, nonce in 13-15). In
// both the counter runs as one 64-bit value over words 12 and 13, so the
// 12-byte form carries into its first nonce word after 2^32 blocks rather
// than failing; no protocol here sends that much under one nonce.
class ChaChaStream {
 public:
  ChaChaStream(const uint8_t key[32], std::span<const uint8_t> nonce, int rounds);
  ~ChaChaStream();
  // dst = src XOR keystream; dst may be src.
  void XorKeyStream(uint8_t* dst, const uint8_t* src, size_t n);
  // Sets the low counter word (the AEAD forms start their payload at 1);
  // only on a fresh stream.
  void Seek(uint32_t block);

 private:
  void refill();
  uint32_t state_[16];
  uint8_t block_[64];
  size_t used_ = 64;
  int rounds_;
};

}  // namespace zantor::platform::crypto
