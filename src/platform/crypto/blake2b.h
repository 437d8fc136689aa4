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

// BLAKE2b-256 of a fixed prefix followed by a varying rest, with the prefix
// absorbed once: each Sum starts from a copy of that state. For many hashes
// under one key (a mask per datagram, say). Sum may run on several threads
// at once.
class Blake2b256Prefixed {
 public:
  explicit Blake2b256Prefixed(std::span<const uint8_t> prefix);
  std::array<uint8_t, 32> Sum(std::span<const uint8_t> rest) const;

 private:
  // libsodium's generic hash state, kept opaque here.
  alignas(64) unsigned char state_[384];
};

}  // namespace zantor::platform::crypto
