/*
 * Fills buffers from libsodium's generator directly, or from a ChaCha20 stream held per thread
 * whose key and nonce come from that generator. Integer draws use the stream too, so they also
 * count towards its rekeying.
 */
#include "platform/crypto/random.h"

#include <sodium.h>

#include <memory>

#include "platform/crypto/chacha.h"

namespace zantor::platform::crypto {

namespace {

constexpr size_t kRekeyAfter = 1 << 20;

struct ThreadStream {
  std::unique_ptr<ChaChaStream> stream;
  size_t used = kRekeyAfter;

  void fill(std::span<uint8_t> out) {
    // One request is not split across keys: if it would pass kRekeyAfter, the whole of it runs on
    // a fresh stream.
    if (used + out.size() > kRekeyAfter || !stream) {
      uint8_t key[32], nonce[12];
      RandomBytes(key);
      RandomBytes(nonce);
      stream = std::make_unique<ChaChaStream>(key, std::span<const uint8_t>(nonce, 12), 20);
      sodium_memzero(key, sizeof key);
      used = 0;
    }
    // XorKeyStream works in place here, so out must be zero to receive the bare keystream.
    std::fill(out.begin(), out.end(), uint8_t{0});
    stream->XorKeyStream(out.data(), out.data(), out.size());
    used += out.size();
  }
};

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  static const int init = sodium_init();
  (void)init;
  randombytes_buf(out.data(), out.size());
}

void FastRandomBytes(std::span<uint8_t> out) {
  thread_local ThreadStream s;
  s.fill(out);
}

uint64_t FastRandomUint64() {
  uint8_t b[8];
  FastRandomBytes(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

}  // namespace zantor::platform::crypto
