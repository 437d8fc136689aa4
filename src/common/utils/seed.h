// The process-wide hash seed: random, non-zero, drawn once at start. The
// VLESS adapter hashes source addresses with it into stable identifiers.
#pragma once

#include <cstdint>

namespace zantor::common::utils {

uint64_t HashSeed();

}  // namespace zantor::common::utils
