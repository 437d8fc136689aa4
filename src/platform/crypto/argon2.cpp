/*
 * Checks every size and cost against libsodium's limits before deriving, so a failure of
 * crypto_pwhash itself can be reported as lack of memory.
 */
#include "platform/crypto/argon2.h"

#include <sodium.h>

#include "runtime/errorf.h"

namespace zantor::platform::crypto {

static_assert(crypto_pwhash_SALTBYTES == kArgon2SaltSize);

runtime::Result<std::vector<uint8_t>> Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                               const Argon2Params& p) {
  // Runs once per process, and its result is kept: after a failure every later call returns this
  // error. sodium_init gives 1 when the library was already initialised, so that counts as
  // success.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return runtime::Error::New("crypto: libsodium failed to initialise");
  if (salt.size() != kArgon2SaltSize)
    return runtime::Errorf("argon2id: salt must be {} bytes, not {}", kArgon2SaltSize, salt.size());
  // The memory limit is compared in bytes: 8 KiB becomes 8192, exactly libsodium's minimum, while
  // 4 KiB becomes 4096 and is refused.
  if (p.outLen < crypto_pwhash_BYTES_MIN || p.memoryKiB * 1024 < crypto_pwhash_MEMLIMIT_MIN ||
      p.passes < crypto_pwhash_argon2id_OPSLIMIT_MIN || password.size() > crypto_pwhash_PASSWD_MAX)
    return runtime::Error::New("argon2id: parameters out of range");
  std::vector<uint8_t> out(p.outLen);
  // An empty password is a valid input; libsodium wants a pointer anyway.
  static const char kEmpty = 0;
  const char* pw = password.empty() ? &kEmpty : reinterpret_cast<const char*>(password.data());
  if (crypto_pwhash(out.data(), out.size(), pw, password.size(), salt.data(), p.passes, p.memoryKiB * 1024,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    return runtime::Error::New("argon2id: out of memory");
  return out;
}

}  // namespace zantor::platform::crypto
