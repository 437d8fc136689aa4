// Comparison of secrets (authentication tags, tokens, keys) in time that
// does not depend on where they first differ, so a peer that times the
// answers to its guesses learns nothing of the expected bytes.
#pragma once

#include <cstdint>
#include <span>

namespace zantor::platform::crypto {

// a and b hold the same bytes. Lengths are not secret: different lengths
// are unequal at once.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace zantor::platform::crypto
