// The bare AES round (SubBytes, ShiftRows, MixColumns, then the round key
// XORed in), which AEZ and Deoxys build their tweakable block ciphers from.
// libcrypto offers whole AES encryptions only, never a single round, so the
// round is written here: on the CPU's AES instructions where it has them
// (AES-NI on x86-64, chosen at run time; the ARMv8 crypto extension when the
// compiler targets it, as on Apple silicon), which run in constant time.
// Without them a portable round runs instead; it looks up a 256-byte S-box
// by secret bytes and so is open to cache-timing observation by code on
// the same machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zantor::platform::crypto::internal {

// Applies n rounds to s, the i-th with the 16-byte round key keys + 16 i.
// s is not XORed with a whitening key first; callers do that themselves.
void AesRounds(uint8_t s[16], const uint8_t* keys, int n);

// A tweakable cipher of the Deoxys-BC kind in one call: s is XORed with
// subkey 0 and then goes through n rounds keyed with subkeys 1 to n, where
// subkey i = keys + 16 i XOR the tweak's bytes picked by perms + 16 i
// (byte j of it is tweak[perms[16 i + j]]). On the instructions the byte
// pick is one shuffle per round.
void TweakedRounds(uint8_t s[16], const uint8_t tweak[16], const uint8_t* keys, const uint8_t* perms, int n);

// The portable rounds alone, so tests can hold them against the
// instructions on machines that have them.
void AesRoundsPortable(uint8_t s[16], const uint8_t* keys, int n);
void TweakedRoundsPortable(uint8_t s[16], const uint8_t tweak[16], const uint8_t* keys, const uint8_t* perms,
                           int n);

// Whether the rounds run on AES instructions (reported by the benchmarks).
bool AesRoundsInHardware();

}  // namespace zantor::platform::crypto::internal
