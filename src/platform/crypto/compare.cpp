/*
 * Lengths are compared first, so CRYPTO_memcmp reads the same number of bytes from both spans.
 */
#include "platform/crypto/compare.h"

#include <openssl/crypto.h>

namespace zantor::platform::crypto {

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zantor::platform::crypto
