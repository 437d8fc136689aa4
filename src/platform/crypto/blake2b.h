// BLAKE2b with a 256-bit output (RFC 7693), unkeyed. OpenSSL 3.0 offers
// BLAKE2b only with its 512-bit output as a digest, and a 256-bit BLAKE2b is
// not the first half of that, so this goes through libsodium's generic hash.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace zantor::platform::crypto {

// BLAKE2b-256 of the parts joined in order.
std::array<uint8_t, 32> Blake2b256(std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace zantor::platform::crypto
