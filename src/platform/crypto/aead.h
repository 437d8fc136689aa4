// One AEAD interface for every protocol that seals records: the TLS record
// layer, HPKE, Reality, and the proxy protocols with AEAD framing. Each
// algorithm is a row of one table (key, nonce and tag sizes, the backend), so
// a new protocol that needs another AEAD adds a row, not a new code path.
//
// The AES-GCM and ChaCha20-Poly1305 rows run on libcrypto (ChaCha20 on our
// own wide core where the CPU has 512-bit vectors); XChaCha20-Poly1305
// on libsodium (libcrypto has no extended-nonce variant); the rows that no
// library offers on our own code behind one internal interface (aead_core.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::platform::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

enum class AeadKind {
  Aes128Gcm,
  Aes256Gcm,
  ChaCha20Poly1305,
  XChaCha20Poly1305,
  // The legacy proxy protocols' rows (aead_more.cpp).
  Aes192Gcm,
  Aes128Ccm,
  Aes192Ccm,
  Aes256Ccm,
  ChaCha8Poly1305,
  XChaCha8Poly1305,
  // Written here from their designs (aead_keyed.h).
  Aez384,
  DeoxysII256,
  Ascon128,
  Ascon128a,
  // Written here from their published designs, no library having them
  // (aes_gcm_siv.cpp, aegis.cpp, lea.cpp with gcm.h, rabbit.cpp).
  Aes128GcmSiv,
  Aes256GcmSiv,
  Aegis128L,
  Aegis256,
  Lea128Gcm,
  Lea192Gcm,
  Lea256Gcm,
  Rabbit128Poly1305,
};

struct AeadInfo {
  AeadKind kind;
  std::string_view name;  // e.g. "AES-128-GCM"
  size_t keySize;
  size_t nonceSize;
  size_t tagSize;
};

// The table row of kind.
const AeadInfo& Info(AeadKind kind);

// A keyed AEAD. The key is set once; each Seal or Open takes its own nonce,
// so the per-record cost is the cipher itself (no allocation, no key setup).
// Not thread-safe: give each direction (or each thread) its own instance.
class Aead {
 public:
  // Fails when the key does not have the kind's key size.
  static runtime::Result<Aead> New(AeadKind kind, ByteView key);

  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  AeadKind Kind() const { return info_->kind; }
  size_t KeySize() const { return info_->keySize; }
  size_t NonceSize() const { return info_->nonceSize; }
  size_t Overhead() const { return info_->tagSize; }

  // Encrypts plaintext into out[0, plaintext.size()) and appends the tag:
  // out holds at least plaintext.size() + Overhead() bytes. out may start at
  // plaintext (in place); any other overlap is not allowed.
  runtime::Error Seal(std::span<uint8_t> out, ByteView nonce, ByteView plaintext, ByteView ad);
  // Checks the tag and decrypts ciphertext (tag included) into out, which
  // holds at least ciphertext.size() - Overhead() bytes and may start at
  // ciphertext. On a failed check nothing of out may be trusted.
  runtime::Error Open(std::span<uint8_t> out, ByteView nonce, ByteView ciphertext, ByteView ad);

  // Allocating forms for cold paths.
  runtime::Result<Bytes> Seal(ByteView nonce, ByteView plaintext, ByteView ad);
  runtime::Result<Bytes> Open(ByteView nonce, ByteView ciphertext, ByteView ad);

  // The error of a failed Open.
  static const runtime::Error& ErrOpen();

 private:
  struct State;
  Aead(const AeadInfo* info, std::unique_ptr<State> s);
  const AeadInfo* info_;
  std::unique_ptr<State> s_;
};

}  // namespace zantor::platform::crypto
