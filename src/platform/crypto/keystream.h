// One keystream interface beside the AEAD one: the stream ciphers of the
// legacy proxy protocols (AES in CTR, CFB-128 and OFB mode, RC4 keyed with MD5,
// ChaCha20 with 8-, 12- and 24-byte nonces) as rows of one table, so every
// stream-cipher method of every protocol stack is a row over this
// interface. AES and RC4 run on libcrypto (RC4 from its legacy provider,
// loaded into a library context of its own so that nothing else sees it);
// the ChaCha forms on our own core (chacha.h), which has the original
// 8-byte nonce layout that the libraries lack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/crypto/aead.h"
#include "runtime/result.h"

namespace zantor::platform::crypto {

enum class StreamKind {
  Aes128Ctr,
  Aes192Ctr,
  Aes256Ctr,
  Aes128Cfb,
  Aes192Cfb,
  Aes256Cfb,
  Rc4Md5,
  ChaCha20Ietf,  // 12-byte nonce
  XChaCha20,     // 24-byte nonce
  ChaCha20,      // 8-byte nonce
  Aes128Ofb,
  Aes192Ofb,
  Aes256Ofb,
};

struct StreamInfo {
  StreamKind kind;
  std::string_view name;  // e.g. "AES-128-CFB"
  size_t keySize;
  size_t ivSize;
};

const StreamInfo& Info(StreamKind kind);

// A running keystream: each call continues where the last one ended.
class Keystream {
 public:
  virtual ~Keystream() = default;
  // dst = src XOR keystream, for exactly src.size() bytes; dst may be src
  // (in place), no other overlap.
  virtual void XorKeyStream(std::span<uint8_t> dst, ByteView src) = 0;
  void XorInPlace(std::span<uint8_t> b) { XorKeyStream(b, b); }
};
using KeystreamPtr = std::unique_ptr<Keystream>;

// CFB feeds back ciphertext, so its two sides differ; every other kind is
// its own inverse and ignores the direction.
enum class Direction { Encrypt, Decrypt };

// Fails when key or iv do not have the kind's sizes.
runtime::Result<KeystreamPtr> NewKeystream(StreamKind kind, ByteView key, ByteView iv, Direction dir);

// Plain RC4 with a key of 1 to 256 bytes (RC4-MD5 keys it with
// MD5(key || iv)).
runtime::Result<KeystreamPtr> NewRc4(ByteView key);

// ChaCha8 as a stream (12-byte nonce), the core of the ChaCha8 AEAD rows.
KeystreamPtr NewChaCha(ByteView key32, ByteView nonce, int rounds);

// ChaCha20 of RFC 8439 (12-byte nonce) starting at block counter, on
// libcrypto's vectorised code: for bulk layers that seek by offset.
runtime::Result<KeystreamPtr> NewChaCha20At(ByteView key32, ByteView nonce12, uint32_t counter);

// MD5 of the parts in order: the legacy password and RC4 key derivations.
std::array<uint8_t, 16> Md5(std::initializer_list<ByteView> parts);

}  // namespace zantor::platform::crypto
