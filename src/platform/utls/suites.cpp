/*
 * Maps a cipher suite id to what is needed to run it. FindSuite gives the table entry for an id,
 * and that entry's hash and aead fields select OpenSSL's digest and cipher objects and their sizes
 * through the functions below it. The table is constant and the ciphers are fetched once, so
 * results can be shared between threads and are not the caller's to free.
 */
#include "platform/utls/suites.h"

#include <openssl/evp.h>

namespace zantor::platform::utls {

namespace {
// For the CBC suites the hash column is the handshake hash, not the record MAC: 0xc013 pairs
// Sha256 with a 20-byte HMAC-SHA1.
constexpr CipherSuite kSuites[] = {
    {0x1301, true, Aead::Aes128Gcm, Hash::Sha256, false},
    {0x1302, true, Aead::Aes256Gcm, Hash::Sha384, false},
    {0x1303, true, Aead::ChaCha20Poly1305, Hash::Sha256, false},
    {0xc02b, false, Aead::Aes128Gcm, Hash::Sha256, true},
    {0xc02f, false, Aead::Aes128Gcm, Hash::Sha256, false},
    {0xc02c, false, Aead::Aes256Gcm, Hash::Sha384, true},
    {0xc030, false, Aead::Aes256Gcm, Hash::Sha384, false},
    {0xcca9, false, Aead::ChaCha20Poly1305, Hash::Sha256, true},
    {0xcca8, false, Aead::ChaCha20Poly1305, Hash::Sha256, false},
    {0xc009, false, Aead::Aes128Cbc, Hash::Sha256, true, 20},
    {0xc00a, false, Aead::Aes256Cbc, Hash::Sha256, true, 20},
    {0xc013, false, Aead::Aes128Cbc, Hash::Sha256, false, 20},
    {0xc014, false, Aead::Aes256Cbc, Hash::Sha256, false, 20},
    {0xc023, false, Aead::Aes128Cbc, Hash::Sha256, true, 32},
    {0xc024, false, Aead::Aes256Cbc, Hash::Sha384, true, 48},
    {0xc027, false, Aead::Aes128Cbc, Hash::Sha256, false, 32},
    {0xc028, false, Aead::Aes256Cbc, Hash::Sha384, false, 48},
};
}  // namespace

const CipherSuite* FindSuite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

// Anything but Sha256 counts as Sha384 here and in HashSize, so a new Hash value needs both
// changed.
const EVP_MD* HashMd(Hash h) {
  return h == Hash::Sha256 ? EVP_sha256() : EVP_sha384();
}
size_t HashSize(Hash h) {
  return h == Hash::Sha256 ? 32 : 48;
}
size_t AeadKeySize(Aead a) {
  return a == Aead::Aes128Gcm || a == Aead::Aes128Cbc ? 16 : 32;
}
const EVP_CIPHER* AeadCipher(Aead a) {
  // Each cipher is fetched on first use and kept for the life of the process; a failed fetch stays
  // null as well.
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static const EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  static const EVP_CIPHER* cbc128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static const EVP_CIPHER* cbc256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  switch (a) {
    case Aead::Aes128Gcm:
      return aes128;
    case Aead::Aes256Gcm:
      return aes256;
    case Aead::ChaCha20Poly1305:
      return chacha;
    case Aead::Aes128Cbc:
      return cbc128;
    case Aead::Aes256Cbc:
      return cbc256;
  }
  return nullptr;
}

}  // namespace zantor::platform::utls
