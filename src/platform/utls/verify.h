// Server certificate checks. A small interface so that the engine's trust
// pool (and pinning) can replace the default, which verifies the chain, the
// host name and the validity period against a certificate pool (the
// system's trust anchors by default) at a time taken from a clock function.
// Failures are the standard client's typed certificate errors
// (tls::CertificateError with runtime::ErrorKind::Certificate).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "platform/tls/x509.h"
#include "platform/utls/wire.h"
#include "runtime/error.h"

namespace zantor::platform::utls {

using runtime::Error;
using CertificateError = tls::CertificateError;
using CertificateReason = tls::CertReason;
using tls::NewCertificateError;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// TLS 1.3 ties each ECDSA scheme to one curve (ecdsa_secp256r1_sha256 to
// P-256, and so on); TLS 1.2's ECDSA schemes name only the hash. True when
// key is an EC key on the scheme's curve.
bool EcdsaSchemeFitsCurve(uint16_t scheme, EVP_PKEY* key);

class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;
  // chain: certificates as presented, leaf first. serverName: the name to
  // check (never empty: the connection refuses that set-up before it
  // starts). now: the verification time.
  virtual Error Verify(const std::vector<tls::Certificate>& chain, const std::string& serverName,
                       std::chrono::system_clock::time_point now) = 0;
};

// The default verifier: a chain up to one of the pool's roots.
class CertPoolVerifier : public CertificateVerifier {
 public:
  explicit CertPoolVerifier(std::shared_ptr<tls::CertPool> roots) : roots_(std::move(roots)) {}
  // The system trust store (loaded once per process and shared); an
  // unreadable store gives an empty pool, so every check fails.
  static std::shared_ptr<CertPoolVerifier> System();
  // A pool of the given PEM roots (tests, private CAs).
  static std::shared_ptr<CertPoolVerifier> FromPem(std::string_view pem);

  Error Verify(const std::vector<tls::Certificate>& chain, const std::string& serverName,
               std::chrono::system_clock::time_point now) override;

 private:
  std::shared_ptr<tls::CertPool> roots_;
};

}  // namespace zantor::platform::utls
