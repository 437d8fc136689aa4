/*
 * Verifies a server's certificate chain against a pool of trusted roots, and matches an ECDSA
 * signature scheme to a key's curve. System and FromPem differ in where the pool comes from and in
 * that System shares one verifier. Verify rejects an empty chain or name itself and leaves the
 * rest to tls::Verify.
 */
#include "platform/utls/verify.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>

namespace zantor::platform::utls {

// Compares OpenSSL's own group names, in which P-256 is prime256v1: 0x0403 with a P-384 key reads
// secp384r1 and gives false, as does a null key or an unlisted scheme.
bool EcdsaSchemeFitsCurve(uint16_t scheme, EVP_PKEY* key) {
  const char* want = scheme == 0x0403   ? "prime256v1"
                     : scheme == 0x0503 ? "secp384r1"
                     : scheme == 0x0603 ? "secp521r1"
                                        : nullptr;
  if (!want || !key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64];
  size_t n = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &n) != 1)
    return false;
  return std::strcmp(group, want) == 0;
}

std::shared_ptr<CertPoolVerifier> CertPoolVerifier::System() {
  static std::once_flag once;
  static std::shared_ptr<CertPoolVerifier> v;
  std::call_once(once, [] {
    auto pool = tls::CertPool::System();
    v = std::make_shared<CertPoolVerifier>(pool ? *pool : tls::CertPool::New());
  });
  return v;
}

std::shared_ptr<CertPoolVerifier> CertPoolVerifier::FromPem(std::string_view pem) {
  auto pool = tls::CertPool::New();
  pool->AppendCertsFromPEM(pem);
  return std::make_shared<CertPoolVerifier>(pool);
}

Error CertPoolVerifier::Verify(const std::vector<tls::Certificate>& chain, const std::string& serverName,
                               std::chrono::system_clock::time_point now) {
  if (chain.empty()) return NewCertificateError(CertificateReason::Invalid, "tls: no certificate presented");
  // A chain without a name would vouch for any host.
  if (serverName.empty())
    return NewCertificateError(CertificateReason::HostnameMismatch,
                               "x509: no server name to verify the certificate against");
  tls::VerifyOptions opts;
  opts.roots = roots_;
  // The leaf is left out; for a chain of one certificate the range is empty.
  opts.intermediates.assign(chain.begin() + 1, chain.end());
  opts.dnsName = serverName;
  // Pins the check to the caller's time instead of the system clock.
  opts.currentTime = [now] { return now; };
  return tls::Verify(chain.front(), opts);
}

}  // namespace zantor::platform::utls
