// Server certificate checks. A small interface so that the engine's trust
// pool (and pinning) can replace the default, which verifies the chain, the
// host name and the validity period against an OpenSSL X509_STORE holding
// the system's trust anchors, at a time taken from a clock function.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/utls/wire.h"
#include "runtime/error.h"

typedef struct x509_store_st X509_STORE;
typedef struct x509_st X509;

namespace zantor::platform::utls {

using runtime::Error;

enum class CertificateReason {
  Expired,           // the current time is after notAfter
  NotYetValid,       // the current time is before notBefore
  HostnameMismatch,  // no subject alternative name (or CN) matches
  UnknownAuthority,  // no path to a trusted root
  SelfSigned,        // the leaf (or chain) is self-signed and not trusted
  BadSignature,      // a signature in the chain does not verify
  Malformed,         // a certificate does not parse
  Other,
};

// Detail of every certificate failure; the error also has the kind
// runtime::ErrorKind::Certificate.
struct CertificateError : runtime::ErrorDetail {
  CertificateError(CertificateReason r, std::string m) : reason(r), message(std::move(m)) {}
  CertificateReason reason;
  std::string message;
};

// A certificate error with the detail and the Certificate kind.
Error NewCertificateError(CertificateReason reason, std::string message);

// Parses DER certificates; on failure frees what was parsed and returns a
// Malformed certificate error.
Error ParseCertificates(const std::vector<Bytes>& chain, std::vector<X509*>& out);
void FreeCertificates(std::vector<X509*>& certs);

using Clock = std::function<std::chrono::system_clock::time_point()>;

class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;
  // chain: DER certificates as presented, leaf first. serverName: the name
  // to check (empty: no host-name check). now: the verification time.
  virtual Error Verify(const std::vector<Bytes>& chain, const std::string& serverName,
                       std::chrono::system_clock::time_point now) = 0;
};

// The default verifier on an X509_STORE.
class X509StoreVerifier : public CertificateVerifier {
 public:
  // Takes a reference on store.
  explicit X509StoreVerifier(X509_STORE* store);
  ~X509StoreVerifier() override;
  // The system trust store (loaded once per process and shared).
  static std::shared_ptr<X509StoreVerifier> System();
  // A store of the given PEM roots (tests, private CAs).
  static std::shared_ptr<X509StoreVerifier> FromPem(std::string_view pem);

  Error Verify(const std::vector<Bytes>& chain, const std::string& serverName,
               std::chrono::system_clock::time_point now) override;
  // The same on certificates the caller has parsed already (leaf first).
  Error VerifyX509(const std::vector<X509*>& certs, const std::string& serverName,
                   std::chrono::system_clock::time_point now);

 private:
  X509_STORE* store_;
};

}  // namespace zantor::platform::utls
