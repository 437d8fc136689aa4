// Argon2id (RFC 9106) through libsodium: the key derivation of the Snell
// protocol family (every version derives each direction's key with it).
//
// libsodium's interface fixes what it does not take: one lane, a 16-byte
// salt, no secret and no associated data. That is exactly the form the
// callers here need; other salt sizes are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/result.h"

namespace zantor::platform::crypto {

inline constexpr size_t kArgon2SaltSize = 16;

struct Argon2Params {
  uint32_t passes = 3;
  size_t memoryKiB = 8;  // at least 8
  size_t outLen = 32;    // at least 16
};

// Argon2id of password over salt (kArgon2SaltSize bytes), one lane.
runtime::Result<std::vector<uint8_t>> Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                               const Argon2Params& params = {});

}  // namespace zantor::platform::crypto
