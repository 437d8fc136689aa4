#include "common/utils/seed.h"

#include <openssl/rand.h>

#include <random>

namespace zantor::common::utils {

namespace {

uint64_t drawSeed() {
  for (;;) {
    uint64_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
      // The seed only spreads hash values; it need not be secret, so the
      // standard device is good enough when the CSPRNG is unavailable.
      std::random_device rd;
      seed = (uint64_t{rd()} << 32) | rd();
    }
    if (seed != 0) return seed;
  }
}

}  // namespace

uint64_t HashSeed() {
  static const uint64_t seed = drawSeed();
  return seed;
}

}  // namespace zantor::common::utils
