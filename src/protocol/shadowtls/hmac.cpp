/*
 * Computes a running HMAC-SHA1 on a libcrypto context that each object owns and keys at
 * construction, with tags read from a duplicate so that feeding can go on.
 */
#include "protocol/shadowtls/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>

namespace zantor::protocol::shadowtls {

struct Hmac::State {
  EVP_MAC_CTX* ctx = nullptr;
  ~State() { EVP_MAC_CTX_free(ctx); }
};

namespace {

EVP_MAC* hmacAlgorithm() {
  // Fetched once, on first use, and kept for the life of the process.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// Failures here are allocation failures of libcrypto: nothing to recover.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

Hmac::Hmac(std::span<const uint8_t> key) : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MAC_CTX_new(hmacAlgorithm());
  check(s_->ctx != nullptr);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  // A null key pointer tells EVP_MAC_init that no key is given, so an empty key needs a real
  // address with length 0.
  static const uint8_t empty = 0;
  check(EVP_MAC_init(s_->ctx, key.empty() ? &empty : key.data(), key.size(), params) == 1);
}

Hmac::Hmac(const Hmac& o) : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MAC_CTX_dup(o.s_->ctx);
  check(s_->ctx != nullptr);
}

Hmac::~Hmac() = default;

void Hmac::Update(std::span<const uint8_t> data) {
  if (!data.empty()) check(EVP_MAC_update(s_->ctx, data.data(), data.size()) == 1);
}

std::array<uint8_t, 20> Hmac::Sum() const {
  // Finalising ends a context, so only the duplicate is finalised and later updates extend the
  // same input.
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(s_->ctx);
  check(c != nullptr);
  std::array<uint8_t, 20> out{};
  size_t n = 0;
  check(EVP_MAC_final(c, out.data(), &n, out.size()) == 1);
  EVP_MAC_CTX_free(c);
  return out;
}

}  // namespace zantor::protocol::shadowtls
