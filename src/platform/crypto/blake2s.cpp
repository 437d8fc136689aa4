#include "platform/crypto/blake2s.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>

namespace zantor::platform::crypto {

namespace {

// The algorithms are looked up once: a fetch by name on every call would
// cost more than hashing a handshake message.
const EVP_MD* blake2sMd() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

const EVP_MAC_CTX* macTemplate() {
  static EVP_MAC_CTX* tmpl = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    size_t size = 16;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    if (c) EVP_MAC_CTX_set_params(c, params);
    EVP_MAC_free(mac);
    return c;
  }();
  return tmpl;
}

// Both algorithms ship in the default provider; without them nothing of
// WireGuard can work, and answering zeros would be silently wrong.
[[noreturn]] void missing() {
  std::abort();
}

}  // namespace

std::array<uint8_t, 32> Blake2s256(std::initializer_list<std::span<const uint8_t>> parts) {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c || !blake2sMd() || EVP_DigestInit_ex2(c, blake2sMd(), nullptr) != 1) missing();
  for (auto p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  return out;
}

std::array<uint8_t, 16> Blake2sMac128(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 16> out{};
  const EVP_MAC_CTX* tmpl = macTemplate();
  EVP_MAC_CTX* c = tmpl ? EVP_MAC_CTX_dup(tmpl) : nullptr;
  if (!c) missing();
  size_t n = 0;
  EVP_MAC_init(c, key.data(), key.size(), nullptr);
  EVP_MAC_update(c, data.data(), data.size());
  EVP_MAC_final(c, out.data(), &n, out.size());
  EVP_MAC_CTX_free(c);
  return out;
}

}  // namespace zantor::platform::crypto
