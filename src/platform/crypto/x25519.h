// X25519 (RFC 7748) on raw 32-byte keys, on libsodium: no key objects and no
// algorithm look-up per call, which matters for a handshake that computes
// four agreements.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "runtime/result.h"

namespace zantor::platform::crypto {

using X25519Key = std::array<uint8_t, 32>;

struct X25519KeyPair {
  X25519Key priv;  // clamped
  X25519Key pub;
};

// A fresh key pair from the system's random source.
X25519KeyPair NewX25519KeyPair();

// Clamps a private key in place (RFC 7748 section 5).
void X25519Clamp(X25519Key& priv);

// The public key of priv.
X25519Key X25519Public(const X25519Key& priv);

// The shared secret of priv and a peer's public key; fails on the all-zero
// result of a low-order point (RFC 7748 section 6.1).
runtime::Result<X25519Key> X25519(const X25519Key& priv, std::span<const uint8_t> peer);

}  // namespace zantor::platform::crypto
