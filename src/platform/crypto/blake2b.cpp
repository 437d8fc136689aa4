#include "platform/crypto/blake2b.h"

#include <sodium.h>

namespace zantor::platform::crypto {

std::array<uint8_t, 32> Blake2b256(std::initializer_list<std::span<const uint8_t>> parts) {
  // The generic hash needs no library initialisation (sodium_init only
  // picks faster code paths and seeds the random source).
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 32);
  for (auto p : parts) crypto_generichash_update(&st, p.data(), p.size());
  std::array<uint8_t, 32> out;
  crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

}  // namespace zantor::platform::crypto
