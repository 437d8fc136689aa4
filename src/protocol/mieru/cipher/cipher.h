// The Mieru cipher and key schedule. Every segment's metadata and payload is
// sealed with XChaCha20-Poly1305 under a key that is not exchanged: both
// ends derive it from the user's password bytes and the wall-clock time,
// rounded to a two-minute key epoch (three PBKDF2-HMAC-SHA-256 runs per
// derivation, cached process-wide for 25 to 30 s).
//
// A cipher runs in one of two nonce disciplines: explicit ("stateless":
// every message carries a fresh 24-byte nonce; the packet underlay) or
// implicit (the first message of a direction carries one, later messages use
// it plus one as a 24-byte big-endian counter; the stream underlay, one
// cipher per direction). Fresh nonces are shaped by the traffic pattern's
// nonce part and end in a 4-byte hint of the user name, by which a server
// finds the user without trying every key.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto/aead.h"
#include "protocol/mieru/appctl/appctl.h"
#include "protocol/mieru/common/clock.h"
#include "protocol/mieru/metrics/metrics.h"
#include "runtime/result.h"

namespace zantor::protocol::mieru::cipher {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using runtime::Error;
using runtime::Result;

// The kind of AEAD; the only one built is XChaCha20-Poly1305.
enum class AEADType : uint8_t { XChaCha20Poly1305 = 4 };

inline constexpr size_t kDefaultNonceSize = 24;
inline constexpr size_t kDefaultOverhead = 16;
inline constexpr size_t kDefaultKeyLen = 32;
inline constexpr int kDefaultIter = 64;
inline constexpr std::chrono::seconds KeyRefreshInterval{120};
// How long a derived key list serves before it is derived again (less a
// random 0 to 4999 ms, so peers started together do not derive together).
inline constexpr std::chrono::seconds kCacheLifetime{30};
inline constexpr size_t kMaxUserNameLen = 64;
inline constexpr size_t kUserHintLen = 4;
inline constexpr size_t kMinNonceLenForHint = 20;

// The user name whose hint goes into fresh nonces; empty means no hint.
struct BlockContext {
  std::string UserName;
  bool operator==(const BlockContext&) const = default;
};

class BlockCipher {
 public:
  virtual ~BlockCipher() = default;

  virtual struct BlockContext BlockContext() = 0;
  // A cipher with its own AEAD instance: same key, mode, current nonce,
  // context and nonce pattern; its first fresh nonce is shaped again.
  virtual std::shared_ptr<BlockCipher> Clone() = 0;
  // An explicit-mode cipher with the same key and nothing else.
  virtual std::shared_ptr<BlockCipher> CloneStatelessFast() = 0;
  // Opens one message in the cipher's mode into new storage.
  virtual Result<Bytes> Decrypt(ByteView ciphertext) = 0;
  // Decrypt into out (at least the plaintext's size; out may start at
  // ciphertext's first byte after the nonce), returning the plaintext size.
  virtual Result<size_t> DecryptTo(ByteView ciphertext, std::span<uint8_t> out) = 0;
  // Opens one explicit-nonce message whatever the mode and appends the
  // plaintext to dst; the AEAD's own error comes back unwrapped.
  virtual Error DecryptStatelessTo(ByteView ciphertext, Bytes& dst) = 0;
  // Opens sealed data whose nonce travels elsewhere (explicit mode only).
  virtual Result<Bytes> DecryptWithNonce(ByteView ciphertext, ByteView nonce) = 0;
  // Seals one message into dst, the caller's spare room, which must hold
  // the whole output: [nonce (24) when one is emitted] ciphertext tag (16).
  // Returns the bytes written. Plaintext may sit exactly where its
  // ciphertext goes (in place). Too little room fails and changes nothing.
  virtual Result<size_t> Encrypt(std::span<uint8_t> dst, ByteView plaintext) = 0;
  // Seals with the caller's nonce (explicit mode only): ciphertext tag.
  virtual Result<size_t> EncryptWithNonce(std::span<uint8_t> dst, ByteView nonce, ByteView plaintext) = 0;
  virtual bool IsStateless() = 0;
  virtual std::optional<appctl::NoncePattern> NoncePattern() = 0;
  virtual size_t NonceSize() const = 0;
  virtual size_t Overhead() const = 0;
  virtual void SetBlockContext(struct BlockContext ctx) = 0;
  // Switching implicit mode off forgets the current nonce.
  virtual void SetImplicitNonceMode(bool enable) = 0;
  // Keeps a private copy (null clears the pattern).
  virtual void SetNoncePattern(const appctl::NoncePattern* pattern) = 0;
};

using BlockCipherPtr = std::shared_ptr<BlockCipher>;

// ---- Key schedule

// The time rounded to the nearest multiple of 120 s (halfway up), in Unix
// seconds: the key epoch.
int64_t KeyEpoch(common::WallTime t);
// The three salts of t: SHA-256 of the 8-byte big-endian Unix seconds of the
// rounded time less 120 s, itself, and plus 120 s.
std::array<Bytes, 3> SaltsFromTime(common::WallTime t);
// PBKDF2-HMAC-SHA-256, 64 iterations, 32 bytes; "password is empty" for an
// empty password.
Result<Bytes> NewKey(ByteView password, ByteView salt);

// The cipher of the current epoch for password, from the process-wide
// cache (derived when missing or stale). Implicit-nonce mode when stateless
// is false.
Result<BlockCipherPtr> BlockCipherFromPassword(ByteView password, bool stateless);

// True when the last four bytes of nonce are user's hint over its first 16.
// user must be 1 to 64 bytes and nonce at least 20 (programming errors).
bool CheckUserFromHint(std::string_view user, ByteView nonce);

// The explicit-mode ciphers of the previous, current and next epoch.
struct cachedCiphers {
  std::array<BlockCipherPtr, 3> cipherList;
  common::WallTime createTime;
  int64_t epoch = 0;
};

// Server side: opens a message sealed under any of the three epochs around
// now with one user's password.
class StatelessDecryptor {
 public:
  explicit StatelessDecryptor(std::string password) : password_(std::move(password)) {}
  // The winning epoch's cipher (explicit mode, no context or pattern) and
  // the plaintext; "unable to decrypt from supplied cipher blocks" when no
  // epoch opens it. dst, when given, receives the plaintext (appended).
  Result<std::pair<BlockCipherPtr, Bytes>> TryDecrypt(ByteView ciphertext, Bytes* dst = nullptr);

 private:
  std::string password_;
  std::atomic<std::shared_ptr<const cachedCiphers>> ciphers_;
};

// ---- Metrics counted by the underlays and the user registry.
struct ClientCipherMetrics {
  std::shared_ptr<metrics::Counter> DirectDecrypt;
  std::shared_ptr<metrics::Counter> FailedDirectDecrypt;
};
const ClientCipherMetrics& ClientMetrics();

struct ServerCipherMetrics {
  std::shared_ptr<metrics::Counter> DirectDecrypt;
  std::shared_ptr<metrics::Counter> FailedDirectDecrypt;
  std::shared_ptr<metrics::Counter> IterateDecrypt;
  std::shared_ptr<metrics::Counter> FailedIterateDecrypt;
  std::shared_ptr<metrics::Counter> HintMatchDecrypt;
  std::shared_ptr<metrics::Counter> FailedHintMatchDecrypt;
};
const ServerCipherMetrics& ServerMetrics();

// ---- For tests and benchmarks.

// How many key lists the process has derived (three PBKDF2 runs each).
uint64_t DerivationCount();
// Increments a nonce as a big-endian counter (all 0xFF wraps to zero).
void IncrementNonce(std::span<uint8_t> nonce);

}  // namespace zantor::protocol::mieru::cipher
