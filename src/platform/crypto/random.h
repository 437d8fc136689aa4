// Cryptographic randomness. RandomBytes reads the system's source (for
// keys, seeds and nonces); FastRandomBytes draws from a ChaCha20 keystream
// of the calling thread, keyed from the system's source and rekeyed every
// mebibyte, for bulk values that must be unpredictable but are drawn per
// packet (junk padding, random header values), where a system call per
// draw would cost more than the packet. Both are safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace zantor::platform::crypto {

void RandomBytes(std::span<uint8_t> out);
void FastRandomBytes(std::span<uint8_t> out);
uint64_t FastRandomUint64();

}  // namespace zantor::platform::crypto
