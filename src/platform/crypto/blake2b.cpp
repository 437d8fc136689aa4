#include "platform/crypto/blake2b.h"

#include <sodium.h>

#include <cstring>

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

Blake2b256Prefixed::Blake2b256Prefixed(std::span<const uint8_t> prefix) {
  static_assert(sizeof(crypto_generichash_state) <= sizeof(state_) &&
                alignof(crypto_generichash_state) <= alignof(Blake2b256Prefixed));
  // Picks the compression function for this CPU (idempotent).
  static const int init = sodium_init();
  (void)init;
  auto* st = reinterpret_cast<crypto_generichash_state*>(state_);
  crypto_generichash_init(st, nullptr, 0, 32);
  crypto_generichash_update(st, prefix.data(), prefix.size());
}

std::array<uint8_t, 32> Blake2b256Prefixed::Sum(std::span<const uint8_t> rest) const {
  alignas(64) crypto_generichash_state st;
  std::memcpy(&st, state_, sizeof st);
  crypto_generichash_update(&st, rest.data(), rest.size());
  std::array<uint8_t, 32> out;
  crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

}  // namespace zantor::platform::crypto
