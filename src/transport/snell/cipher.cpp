/*
 * Turns a pre-shared key and a salt into a ready AEAD. The constructor fixes algorithm and key
 * length from the version, and makeAEAD derives a fresh key for each salt.
 */
#include "transport/snell/cipher.h"

#include <openssl/crypto.h>

#include "platform/crypto/argon2.h"
#include "platform/crypto/hkdf.h"

namespace zantor::transport::snell {

namespace crypto = platform::crypto;

Result<Bytes> DeriveKey(ByteView psk, ByteView salt) {
  return crypto::Argon2id(psk, salt, crypto::Argon2Params{3, 8, 32});
}

snellCipher::snellCipher(ByteView psk, int version)
    : psk_(psk.begin(), psk.end()),
      keySize_(version == 1 ? 32 : 16),
      kind_(version == 1 ? crypto::AeadKind::ChaCha20Poly1305 : crypto::AeadKind::Aes128Gcm) {}

snellCipher::~snellCipher() {
  // A plain memset before the memory is freed could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(psk_.data(), psk_.size());
}

Result<crypto::Aead> snellCipher::makeAEAD(ByteView salt) const {
  auto key = DeriveKey(psk_, salt);
  if (!key) return key.error();
  auto a = crypto::Aead::New(kind_, std::span(*key).first(keySize_));
  // The derived key is wiped whether or not the AEAD could be built.
  crypto::Wipe(*key);
  return a;
}

shadowaead::CipherPtr NewCipher(ByteView psk, int version) {
  return std::make_shared<const snellCipher>(psk, version);
}

}  // namespace zantor::transport::snell
