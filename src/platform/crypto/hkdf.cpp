#include "platform/crypto/hkdf.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace zantor::platform::crypto {

using runtime::Error;
using runtime::Result;

namespace {

// One HMAC context per hash, set up once and duplicated per use: the
// one-shot HMAC() looks the MAC and digest up by name on every call, which
// dominated the TLS key schedule's cost.
const EVP_MAC_CTX* HmacTemplate(Hash h) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  auto make = [](const char* digest) {
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(c, params);
    return c;
  };
  static EVP_MAC_CTX* sha256 = make("SHA256");
  static EVP_MAC_CTX* sha384 = make("SHA384");
  static EVP_MAC_CTX* sha512 = make("SHA512");
  static EVP_MAC_CTX* sha1 = make("SHA1");
  static EVP_MAC_CTX* blake2s = make("BLAKE2S-256");
  switch (h) {
    case Hash::Sha256:
      return sha256;
    case Hash::Sha384:
      return sha384;
    case Hash::Sha512:
      return sha512;
    case Hash::Sha1:
      return sha1;
    case Hash::Blake2s256:
      return blake2s;
  }
  return sha256;
}

// A keyed HMAC context; HMAC with an empty key is valid, but the library
// wants a non-null pointer.
EVP_MAC_CTX* Keyed(Hash h, ByteView key) {
  static const uint8_t kEmpty[1] = {0};
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(HmacTemplate(h));
  if (c) EVP_MAC_init(c, key.empty() ? kEmpty : key.data(), key.size(), nullptr);
  return c;
}

}  // namespace

size_t HashSize(Hash h) {
  switch (h) {
    case Hash::Sha256:
      return 32;
    case Hash::Sha384:
      return 48;
    case Hash::Sha512:
      return 64;
    case Hash::Sha1:
      return 20;
    case Hash::Blake2s256:
      return 32;
  }
  return 32;
}

Bytes Hmac(Hash h, ByteView key, ByteView data) {
  Bytes out(HashSize(h));
  EVP_MAC_CTX* c = Keyed(h, key);
  size_t n = 0;
  if (c) {
    EVP_MAC_update(c, data.data(), data.size());
    EVP_MAC_final(c, out.data(), &n, out.size());
  }
  EVP_MAC_CTX_free(c);
  out.resize(n);
  return out;
}

Result<Bytes> Pbkdf2(Hash h, ByteView password, ByteView salt, int iterations, size_t len) {
  if (iterations < 1) return Error::New("crypto: PBKDF2 needs at least one iteration");
  const EVP_MD* md = h == Hash::Sha256   ? EVP_sha256()
                     : h == Hash::Sha384 ? EVP_sha384()
                     : h == Hash::Sha512 ? EVP_sha512()
                                         : EVP_sha1();
  Bytes out(len);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                        salt.data(), static_cast<int>(salt.size()), iterations, md, static_cast<int>(len),
                        out.data()) != 1)
    return Error::New("crypto: PBKDF2 failed");
  return out;
}

Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm) {
  const uint8_t zeros[64] = {};
  if (salt.empty()) salt = ByteView(zeros, HashSize(h));
  return Hmac(h, salt, ikm);
}

Result<Bytes> HkdfExpand(Hash h, ByteView prk, ByteView info, size_t len) {
  const size_t hashLen = HashSize(h);
  if (len > 255 * hashLen)
    return Error::New(fmt::format("crypto: HKDF output of {} bytes exceeds 255 blocks", len));
  Bytes out(len);
  uint8_t t[64];
  size_t tLen = 0;
  EVP_MAC_CTX* keyed = Keyed(h, prk);
  bool ok = keyed != nullptr;
  for (size_t done = 0, i = 1; ok && done < len; i++) {
    // T(i) = HMAC(PRK, T(i-1) | info | i)
    EVP_MAC_CTX* c = EVP_MAC_CTX_dup(keyed);
    const uint8_t counter = uint8_t(i);
    size_t n = 0;
    ok = c && EVP_MAC_update(c, t, tLen) == 1 && EVP_MAC_update(c, info.data(), info.size()) == 1 &&
         EVP_MAC_update(c, &counter, 1) == 1 && EVP_MAC_final(c, t, &n, sizeof t) == 1 && n == hashLen;
    EVP_MAC_CTX_free(c);
    tLen = n;
    size_t take = std::min(len - done, tLen);
    if (ok) std::copy(t, t + take, out.begin() + long(done));
    done += take;
  }
  EVP_MAC_CTX_free(keyed);
  OPENSSL_cleanse(t, sizeof t);
  if (!ok) {
    Wipe(out);
    return Error::New("crypto: HKDF failed");
  }
  return out;
}

Result<Bytes> Hkdf(Hash h, ByteView salt, ByteView ikm, ByteView info, size_t len) {
  Bytes prk = HkdfExtract(h, salt, ikm);
  auto out = HkdfExpand(h, prk, info, len);
  Wipe(prk);
  return out;
}

void Wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

}  // namespace zantor::platform::crypto
