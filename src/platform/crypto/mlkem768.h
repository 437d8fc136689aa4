// ML-KEM-768 (FIPS 203), written here because the OpenSSL 3.0 in our
// distribution has no post-quantum KEM and no packaged library offers one.
// The TLS client needs it for the X25519MLKEM768 hybrid key share.
//
// Arithmetic on secret values is branch-free (Barrett reduction, masked
// selects); the only data-dependent loop is the rejection sampling of the
// public matrix, which works on public input.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "runtime/error.h"

namespace zantor::platform::crypto {

struct MlKem768 {
  static constexpr size_t kEncapsulationKeySize = 1184;
  static constexpr size_t kDecapsulationKeySize = 2400;
  static constexpr size_t kCiphertextSize = 1088;
  static constexpr size_t kSharedSecretSize = 32;
  static constexpr size_t kSeedSize = 64;  // d || z

  using EncapsulationKey = std::array<uint8_t, kEncapsulationKeySize>;
  using DecapsulationKey = std::array<uint8_t, kDecapsulationKeySize>;
  using Ciphertext = std::array<uint8_t, kCiphertextSize>;
  using SharedSecret = std::array<uint8_t, kSharedSecretSize>;

  // Deterministic key generation from d (32 bytes) and z (32 bytes).
  static void KeyGenInternal(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z,
                             EncapsulationKey& ek, DecapsulationKey& dk);
  // Key generation from the system random source.
  static runtime::Error KeyGen(EncapsulationKey& ek, DecapsulationKey& dk);

  // Deterministic encapsulation with message m. Fails when ek is not a
  // well-formed key (a coefficient not reduced modulo q).
  static runtime::Error EncapsInternal(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
                                       SharedSecret& key, Ciphertext& ct);
  static runtime::Error Encaps(std::span<const uint8_t> ek, SharedSecret& key, Ciphertext& ct);

  // Decapsulation; a tampered ciphertext gives the implicit-rejection key,
  // not an error. Fails only for inputs of the wrong size.
  static runtime::Error Decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct, SharedSecret& key);

  // Decapsulation as the pre-standard Kyber-768 (round 3) defines it, for
  // the X25519Kyber768Draft00 hybrid: same key and ciphertext layout, but the
  // key is SHAKE256(K' or z, SHA3-256(ct)). Keys from KeyGen serve both.
  static runtime::Error DecapsKyber768Draft(std::span<const uint8_t> dk, std::span<const uint8_t> ct,
                                            SharedSecret& key);
};

}  // namespace zantor::platform::crypto
