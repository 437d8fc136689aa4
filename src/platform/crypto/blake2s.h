// BLAKE2s (RFC 7693) on libcrypto: the 256-bit hash and the keyed form with
// a 128-bit output, which WireGuard uses for its hash chain and its message
// authentication codes (HMAC-BLAKE2s is Hmac(Hash::Blake2s256, ...) in
// hkdf.h).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace zantor::platform::crypto {

// BLAKE2s-256 of the parts joined in order.
std::array<uint8_t, 32> Blake2s256(std::initializer_list<std::span<const uint8_t>> parts);

// Keyed BLAKE2s with a 16-byte output; key holds 1 to 32 bytes.
std::array<uint8_t, 16> Blake2sMac128(std::span<const uint8_t> key, std::span<const uint8_t> data);

}  // namespace zantor::platform::crypto
