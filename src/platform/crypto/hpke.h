// HPKE (RFC 9180), base mode only, with the one KEM that Encrypted Client
// Hello configurations use in practice: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256
// and the AEADs AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305.
//
// OpenSSL 3.0 has no HPKE (it arrived in 3.2) and libsodium none either, so
// the construction is written here on libcrypto's X25519, HMAC and AEADs.
// The receiving side exists so that tests can open what the sender sealed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/crypto/aead.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::platform::crypto::hpke {


inline constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;
inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kAeadAes128Gcm = 0x0001;
inline constexpr uint16_t kAeadAes256Gcm = 0x0002;
inline constexpr uint16_t kAeadChaCha20Poly1305 = 0x0003;

struct Suite {
  uint16_t kem = kKemX25519HkdfSha256;
  uint16_t kdf = kKdfHkdfSha256;
  uint16_t aead = kAeadAes128Gcm;
};

bool KemSupported(uint16_t kem);
bool KdfSupported(uint16_t kdf);
bool AeadSupported(uint16_t aead);
// Tag overhead of a sealed message (16 for every AEAD here).
inline constexpr size_t kTagSize = 16;

// One direction of an HPKE context: the key, base nonce, sequence number and
// exporter secret. Seal on the sender side, Open on the receiver side.
class Context {
 public:
  ~Context();
  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;

  // Encrypts pt with aad under the next nonce.
  runtime::Result<Bytes> Seal(ByteView aad, ByteView pt);
  // Decrypts ct with aad under the next nonce; a failed tag check leaves the
  // sequence number where it was.
  runtime::Result<Bytes> Open(ByteView aad, ByteView ct);
  // Secret export (RFC 9180 section 5.3).
  runtime::Result<Bytes> Export(ByteView exporterContext, size_t length) const;

  const Bytes& Key() const { return key_; }
  const Bytes& BaseNonce() const { return baseNonce_; }
  const Bytes& ExporterSecret() const { return exporterSecret_; }

 private:
  friend struct Setup;
  Context() = default;
  Bytes Nonce() const;
  Suite suite_;
  Bytes suiteId_;
  Bytes key_, baseNonce_, exporterSecret_;
  std::unique_ptr<Aead> aead_;  // keyed once, used for every message
  uint64_t seq_ = 0;
};

struct SenderSetup;

// Setup functions of the base mode.
struct Setup {
  // SetupBaseS: a fresh ephemeral key; returns enc and the sender context.
  static runtime::Result<SenderSetup> BaseS(const Suite& suite, ByteView pkR, ByteView info);
  // The same with the ephemeral key derived from ikmE (DeriveKeyPair), for
  // known-answer tests.
  static runtime::Result<SenderSetup> BaseSDeterministic(const Suite& suite, ByteView pkR, ByteView info,
                                                         ByteView ikmE);
  // SetupBaseR: the receiver context for enc.
  static runtime::Result<Context> BaseR(const Suite& suite, ByteView enc, ByteView skR, ByteView info);

 private:
  static runtime::Result<SenderSetup> Sender(const Suite& suite, ByteView pkR, ByteView info, ByteView skE);
  static runtime::Result<Context> Schedule(const Suite& suite, ByteView sharedSecret, ByteView info);
};

struct SenderSetup {
  Bytes enc;
  Context context;
  Bytes sharedSecret;  // for known-answer tests
};

// DeriveKeyPair of DHKEM(X25519, HKDF-SHA256): private key, public key.
std::pair<Bytes, Bytes> DeriveKeyPairX25519(ByteView ikm);
// A fresh X25519 key pair: private key, public key.
std::pair<Bytes, Bytes> GenerateKeyPairX25519();

}  // namespace zantor::platform::crypto::hpke
