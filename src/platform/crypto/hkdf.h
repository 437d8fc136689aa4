// HMAC and HKDF (RFC 5869) over SHA-256, SHA-384, SHA-512 and BLAKE2s-256:
// the one key derivation every protocol here uses (TLS 1.3 key schedule,
// HPKE, Reality, WireGuard's handshake, and the proxy protocols' subkeys);
// and PBKDF2 for the protocols that stretch a password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/result.h"

namespace zantor::platform::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// SHA-1 only for the legacy protocols whose subkeys are defined with it;
// BLAKE2s-256 for WireGuard's key derivation.
enum class Hash { Sha256, Sha384, Sha512, Sha1, Blake2s256 };

size_t HashSize(Hash h);

Bytes Hmac(Hash h, ByteView key, ByteView data);

// HKDF-Extract: an empty salt stands for HashSize(h) zero bytes.
Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm);
// HKDF-Expand. A length above 255 * HashSize(h) is an error: the one-byte
// block counter would wrap and repeat output.
runtime::Result<Bytes> HkdfExpand(Hash h, ByteView prk, ByteView info, size_t len);
// Extract then Expand.
runtime::Result<Bytes> Hkdf(Hash h, ByteView salt, ByteView ikm, ByteView info, size_t len);

// PBKDF2 (RFC 8018) with HMAC over h: len bytes from password and salt after
// iterations rounds (at least 1).
runtime::Result<Bytes> Pbkdf2(Hash h, ByteView password, ByteView salt, int iterations, size_t len);

// Zeroes a secret and empties it.
void Wipe(Bytes& b);

}  // namespace zantor::platform::crypto
