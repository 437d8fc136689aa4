#include "platform/utls/suites.h"

namespace zantor::platform::utls {

namespace {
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
};
}  // namespace

const CipherSuite* FindSuite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

const EVP_MD* HashMd(Hash h) {
  return h == Hash::Sha256 ? EVP_sha256() : EVP_sha384();
}
size_t HashSize(Hash h) {
  return h == Hash::Sha256 ? 32 : 48;
}
size_t AeadKeySize(Aead a) {
  return a == Aead::Aes128Gcm ? 16 : 32;
}
const EVP_CIPHER* AeadCipher(Aead a) {
  switch (a) {
    case Aead::Aes128Gcm:
      return EVP_aes_128_gcm();
    case Aead::Aes256Gcm:
      return EVP_aes_256_gcm();
    case Aead::ChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

}  // namespace zantor::platform::utls
