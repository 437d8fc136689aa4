// Key-share key pairs of the client: X25519, P-256, P-384, P-521 and the hybrid
// X25519MLKEM768 (ML-KEM-768 encapsulation key first, then X25519, as the
// hybrid's definition orders them). The private halves stay readable so
// that protocols which seal data with the client's own key (session ids
// derived from the X25519 key) can reach them.
#pragma once

#include <memory>

#include "platform/crypto/mlkem768.h"
#include "platform/utls/wire.h"
#include "runtime/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace zantor::platform::utls {

using runtime::Error;
using runtime::Result;

class KeyShareKey {
 public:
  ~KeyShareKey();
  KeyShareKey(const KeyShareKey&) = delete;
  KeyShareKey& operator=(const KeyShareKey&) = delete;

  static bool Supported(uint16_t group);
  // A fresh key pair for the group.
  static Result<std::unique_ptr<KeyShareKey>> Generate(uint16_t group);
  // An X25519 key pair from a known private key (a replayed handshake in
  // tests and fuzzing, whose server flight was made for that key).
  static Result<std::unique_ptr<KeyShareKey>> X25519FromPrivate(ByteView priv);

  uint16_t Group() const { return group_; }
  // The client's key_exchange bytes.
  const Bytes& Public() const { return public_; }
  // The X25519 private key: of a plain X25519 share or of the X25519 half of
  // the hybrid share; empty for other groups.
  Bytes X25519Private() const;
  // The shared secret for the server's key_exchange bytes (for the hybrid:
  // ML-KEM secret then X25519 secret). Every length is checked first.
  Result<Bytes> Agree(ByteView peer) const;

 private:
  KeyShareKey() = default;
  uint16_t group_ = 0;
  EVP_PKEY* ec_ = nullptr;  // P-256 or P-384
  Bytes x25519_;            // X25519 private key (also the X25519 half of a hybrid)
  std::unique_ptr<crypto::MlKem768::DecapsulationKey> mlkem_;
  Bytes public_;
};

// ECDH with a raw EC key against a peer's encoded point / X25519 key.
Result<Bytes> EcdhAgree(EVP_PKEY* own, uint16_t group, ByteView peer);
// X25519 on raw keys (libsodium: no per-call algorithm look-up).
Result<Bytes> X25519Agree(ByteView priv, ByteView peer);
// A fresh X25519 key pair: private, public.
std::pair<Bytes, Bytes> X25519KeyPair();

}  // namespace zantor::platform::utls
