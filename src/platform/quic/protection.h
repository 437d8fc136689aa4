// Packet protection (RFC 9001 section 5): the keys of one encryption level
// and direction, the AEAD over the payload and the header protection mask
// over the first byte and the packet number. Initial keys come from the
// client's first destination connection ID; the other levels' secrets come
// from the TLS handshake. Keys are used by the connection's owner task only.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/crypto/aead.h"
#include "platform/crypto/hkdf.h"
#include "platform/quic/congestion.h"
#include "platform/quic/wire.h"
#include "runtime/result.h"

namespace zantor::platform::quic {

// The TLS 1.3 cipher suites QUIC runs with.
enum class Suite : uint16_t {
  Aes128GcmSha256 = 0x1301,
  Aes256GcmSha384 = 0x1302,
  ChaCha20Poly1305Sha256 = 0x1303,
};

crypto::Hash SuiteHash(Suite s);
crypto::AeadKind SuiteAead(Suite s);

struct InitialSecrets {
  Bytes client;
  Bytes server;
};
// The Initial secrets of QUIC version 1 for the client's first destination
// connection ID.
runtime::Result<InitialSecrets> DeriveInitialSecrets(ByteView clientDcid);

// The secret of the next key phase ("quic ku").
runtime::Result<Bytes> NextTrafficSecret(Suite s, ByteView secret);

// The header protection mask generator of one direction.
class HeaderProtector {
 public:
  static runtime::Result<std::unique_ptr<HeaderProtector>> New(Suite s, ByteView hpKey);
  virtual ~HeaderProtector() = default;
  // The 5-byte mask for a 16-byte sample.
  virtual runtime::Error Mask(ByteView sample, uint8_t mask[5]) = 0;
};

// Payload protection plus header protection of one level and direction.
class PacketProtection {
 public:
  // Derives key, IV and header protection key from a traffic secret.
  static runtime::Result<PacketProtection> FromSecret(Suite s, ByteView secret);
  // A protection with the same header protection key and a new payload key
  // derived from secret (after a key update).
  runtime::Result<PacketProtection> WithSecret(ByteView secret) const;

  PacketProtection(PacketProtection&&) noexcept = default;
  PacketProtection& operator=(PacketProtection&&) noexcept = default;

  Suite GetSuite() const { return suite_; }
  size_t Overhead() const { return aead_.Overhead(); }

  // packet holds a header (the packet number at pnOffset, pnLen bytes long,
  // and for long headers a Length field already set) followed by the
  // plaintext payload. Seals the payload in place, appends the tag, and
  // applies header protection. The payload must be long enough for a
  // header protection sample (4 - pnLen + 16 bytes after the packet number,
  // tag included); callers pad first.
  runtime::Error Protect(Bytes& packet, size_t pnOffset, size_t pnLen, PacketNumber pn);
  // The same on a packet that already ends with Overhead() bytes of room
  // for the tag (a packet built in place in a larger buffer).
  runtime::Error ProtectInPlace(std::span<uint8_t> packet, size_t pnOffset, size_t pnLen, PacketNumber pn);

  struct Opened {
    PacketNumber pn = 0;
    size_t pnLen = 0;
    uint8_t firstByte = 0;  // unprotected
    std::span<uint8_t> payload;  // decrypted in place
  };
  // Removes header protection from packet (exactly one packet, from its first
  // byte through the end of its payload) and opens the payload in place.
  // largestPn is the largest packet number received in the packet number
  // space so far (kInvalidPacketNumber when none). On failure the packet's
  // bytes are unspecified and the caller drops it.
  runtime::Result<Opened> Unprotect(std::span<uint8_t> packet, size_t pnOffset, PacketNumber largestPn);

  // Only header protection removal, for a caller that must see the key phase
  // bit before picking the payload key.
  runtime::Error RemoveHeaderProtection(std::span<uint8_t> packet, size_t pnOffset, size_t& pnLen);
  // Opens a packet whose header protection is already removed.
  runtime::Result<Opened> OpenPayload(std::span<uint8_t> packet, size_t pnOffset, size_t pnLen,
                                      PacketNumber largestPn);

 private:
  PacketProtection(Suite s, crypto::Aead aead, Bytes iv, std::shared_ptr<HeaderProtector> hp)
      : suite_(s), aead_(std::move(aead)), iv_(std::move(iv)), hp_(std::move(hp)) {}
  void Nonce(PacketNumber pn, uint8_t out[12]) const;

  Suite suite_;
  crypto::Aead aead_;
  Bytes iv_;
  // Shared between key phases: a key update keeps the header protection key.
  std::shared_ptr<HeaderProtector> hp_;
};

// The Retry integrity tag of QUIC version 1 (RFC 9001 section 5.8) over the
// Retry packet without its tag, for the client's original destination
// connection ID.
runtime::Result<Bytes> RetryIntegrityTag(ByteView originalDcid, ByteView retryWithoutTag);

}  // namespace zantor::platform::quic
