// HMAC and HKDF (RFC 5869) over SHA-256, SHA-384, SHA-512 and BLAKE2s-256:
// the one key derivation every protocol here uses (TLS 1.3 key schedule,
// HPKE, Reality, WireGuard's handshake, and the proxy protocols' subkeys),
// the one HMAC (the legacy protocols' tags over MD5 and SHA-1, a preset's
// SHA3-256 seed, the running tags of ShadowTLS), and PBKDF2 for the
// protocols that stretch a password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zantor::platform::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// SHA-1 and MD5 only for the legacy protocols whose subkeys and tags are
// defined with them; BLAKE2s-256 for WireGuard's key derivation.
enum class Hash { Sha256, Sha384, Sha512, Sha1, Md5, Sha3_256, Blake2s256 };

size_t HashSize(Hash h);

Bytes Hmac(Hash h, ByteView key, ByteView data);

// A running HMAC: fed in pieces and read at any point without ending it
// (chained tags), copied to fork it.
class HmacStream {
 public:
  HmacStream(Hash h, ByteView key);
  HmacStream(const HmacStream& o);
  HmacStream& operator=(const HmacStream& o);
  HmacStream(HmacStream&& o) noexcept;
  HmacStream& operator=(HmacStream&& o) noexcept;
  ~HmacStream();

  void Update(ByteView data);
  // The MAC of everything fed so far (HashSize bytes); feeding goes on.
  Bytes Sum() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// HKDF-Extract: an empty salt stands for HashSize(h) zero bytes.
Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm);
// HKDF-Expand. A length above 255 * HashSize(h) is an error: the one-byte
// block counter would wrap and repeat output.
runtime::Result<Bytes> HkdfExpand(Hash h, ByteView prk, ByteView info, size_t len);
// Extract then Expand.
runtime::Result<Bytes> Hkdf(Hash h, ByteView salt, ByteView ikm, ByteView info, size_t len);
// HKDF-Expand-Label of TLS 1.3 (RFC 8446 section 7.1): the label gets the
// "tls13 " prefix; used by the TLS key schedule, ECH and QUIC's packet keys.
// A label over 249 bytes, a context over 255 or a length over 65535 is an
// error (their length fields would overflow).
runtime::Result<Bytes> HkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context,
                                       size_t len);

// PBKDF2 (RFC 8018) with HMAC over h: len bytes from password and salt after
// iterations rounds (at least 1).
runtime::Result<Bytes> Pbkdf2(Hash h, ByteView password, ByteView salt, int iterations, size_t len);

// Zeroes a secret and empties it.
void Wipe(Bytes& b);

}  // namespace zantor::platform::crypto
