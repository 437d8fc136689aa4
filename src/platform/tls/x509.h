// X.509 for the standard TLS client and the trust pool: certificates, pools
// of trust anchors, chain verification with host name and time, key pairs.
// Verification failures are typed (CertificateError) so that callers far up
// the stack can tell a certificate problem from a network one.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::platform::tls {

using runtime::Error;
using runtime::IoResult;
using runtime::Result;
using runtime::TimePoint;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Why a certificate was refused.
enum class CertReason {
  Expired,           // past notAfter at the verification time
  NotYetValid,       // before notBefore at the verification time
  HostnameMismatch,  // the leaf does not name the server
  UnknownAuthority,  // no chain to a trusted root
  SelfSigned,        // a self-signed leaf that is not itself trusted
  PinMismatch,       // no presented certificate matches the pin
  Invalid,           // anything else (bad signature, key usage, ...)
};
std::string_view CertReasonName(CertReason r);

// Detail of every certificate failure; the error also has
// runtime::ErrorKind::Certificate.
struct CertificateError : runtime::ErrorDetail {
  CertificateError(CertReason r, int code) : reason(r), verifyCode(code) {}
  CertReason reason;
  int verifyCode;  // the X509_V_ERR_* code, 0 when not from the verifier
};

// A certificate error with the given reason and text.
Error NewCertificateError(CertReason reason, std::string text, int verifyCode = 0);

// One parsed certificate (shared, immutable).
class Certificate {
 public:
  Certificate() = default;
  static Result<Certificate> ParseDER(std::span<const uint8_t> der);
  // Takes a reference of its own on x.
  static Certificate FromX509(X509* x);

  bool Valid() const { return x_ != nullptr; }
  const std::vector<uint8_t>& Der() const { return der_; }
  X509* Raw() const { return x_.get(); }

 private:
  std::shared_ptr<X509> x_;
  std::vector<uint8_t> der_;
};

// All CERTIFICATE blocks of a PEM text (other blocks are skipped).
Result<std::vector<Certificate>> ParsePEMCertificates(std::string_view pem);

// A set of trust anchors. Thread-safe once built; the underlying store is
// shared by every TLS client that uses the pool.
class CertPool {
 public:
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  static std::shared_ptr<CertPool> New();
  // A pool holding the operating system's trust store (the default file and
  // folder of the TLS library, which SSL_CERT_FILE and SSL_CERT_DIR override).
  static Result<std::shared_ptr<CertPool>> System();

  void AddCert(const Certificate& c);
  // Appends the PEM certificates of text; true when at least one was added.
  bool AppendCertsFromPEM(std::string_view pem);
  // Certificates added explicitly (the system part is not counted).
  size_t Len() const { return count_; }
  X509_STORE* Store() const { return store_; }

 private:
  CertPool();
  X509_STORE* store_ = nullptr;
  size_t count_ = 0;
};

struct VerifyOptions {
  std::shared_ptr<CertPool> roots;  // required
  std::vector<Certificate> intermediates;
  // Checked against the leaf's subjectAltName when not empty: a DNS name or
  // an IP literal. Empty checks the chain only, which authenticates no
  // server: connections refuse that set-up unless a pin stands in.
  std::string dnsName;
  // The verification time; system_clock::now() when unset.
  WallClock currentTime;
};

// Verifies leaf up to one of opts.roots for server authentication.
Error Verify(const Certificate& leaf, const VerifyOptions& opts);

// A client certificate: its chain (leaf first) and private key.
struct KeyPair {
  std::vector<Certificate> chain;
  std::shared_ptr<EVP_PKEY> key;
  Certificate Leaf() const { return chain.empty() ? Certificate() : chain.front(); }
};

// A key pair from PEM texts; the key must match the leaf.
Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem);
// A key pair from two PEM files.
Result<KeyPair> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// The text of the calling thread's newest TLS library error, for messages;
// clears the thread's queue.
std::string TakeSslErrorText();

}  // namespace zantor::platform::tls
