/*
 * Makes X25519 keys and shared secrets with libsodium, calling sodiumReady before any library
 * function. A new private key is clamped before its public key is derived.
 */
#include "platform/crypto/x25519.h"

#include <sodium.h>

namespace zantor::platform::crypto {

namespace {
void sodiumReady() {
  // The static local makes sodium_init run once, even with several threads.
  static const int done = sodium_init();
  (void)done;
}
}  // namespace

void X25519Clamp(X25519Key& k) {
  k[0] &= 248;
  k[31] = uint8_t((k[31] & 127) | 64);
}

X25519KeyPair NewX25519KeyPair() {
  sodiumReady();
  X25519KeyPair kp;
  randombytes_buf(kp.priv.data(), kp.priv.size());
  X25519Clamp(kp.priv);
  crypto_scalarmult_curve25519_base(kp.pub.data(), kp.priv.data());
  return kp;
}

X25519Key X25519Public(const X25519Key& priv) {
  sodiumReady();
  X25519Key pub{};
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

runtime::Result<X25519Key> X25519(const X25519Key& priv, std::span<const uint8_t> peer) {
  sodiumReady();
  X25519Key out{};
  // The size test comes first, so a shorter span never reaches the library.
  if (peer.size() != 32 || crypto_scalarmult_curve25519(out.data(), priv.data(), peer.data()) != 0)
    return runtime::Error::New("x25519: invalid public key");
  return out;
}

}  // namespace zantor::platform::crypto
