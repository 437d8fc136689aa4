#include "platform/utls/verify.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace zantor::platform::utls {

Error NewCertificateError(CertificateReason reason, std::string message) {
  std::string text = "tls: failed to verify certificate: " + message;
  return Error::WithDetail(text, std::make_shared<CertificateError>(reason, std::move(message)), {},
                           runtime::Kinds(runtime::ErrorKind::Certificate));
}

X509StoreVerifier::X509StoreVerifier(X509_STORE* store) : store_(store) {
  X509_STORE_up_ref(store_);
}
X509StoreVerifier::~X509StoreVerifier() {
  X509_STORE_free(store_);
}

std::shared_ptr<X509StoreVerifier> X509StoreVerifier::System() {
  static std::once_flag once;
  static std::shared_ptr<X509StoreVerifier> v;
  std::call_once(once, [] {
    X509_STORE* s = X509_STORE_new();
    // A store that cannot be loaded stays empty: every check then fails as
    // an unknown authority instead of passing.
    X509_STORE_set_default_paths(s);
    ERR_clear_error();
    v = std::make_shared<X509StoreVerifier>(s);
    X509_STORE_free(s);
  });
  return v;
}

std::shared_ptr<X509StoreVerifier> X509StoreVerifier::FromPem(std::string_view pem) {
  X509_STORE* s = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(s, x);
    X509_free(x);
  }
  ERR_clear_error();
  BIO_free(bio);
  auto v = std::make_shared<X509StoreVerifier>(s);
  X509_STORE_free(s);
  return v;
}

Error ParseCertificates(const std::vector<Bytes>& chain, std::vector<X509*>& out) {
  for (const auto& der : chain) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    if (!x || p != der.data() + der.size()) {
      X509_free(x);
      FreeCertificates(out);
      ERR_clear_error();
      return NewCertificateError(CertificateReason::Malformed, "x509: malformed certificate");
    }
    out.push_back(x);
  }
  return {};
}

void FreeCertificates(std::vector<X509*>& certs) {
  for (X509* x : certs) X509_free(x);
  certs.clear();
}

Error X509StoreVerifier::Verify(const std::vector<Bytes>& chain, const std::string& serverName,
                                std::chrono::system_clock::time_point now) {
  std::vector<X509*> certs;
  if (Error e = ParseCertificates(chain, certs)) return e;
  Error e = VerifyX509(certs, serverName, now);
  FreeCertificates(certs);
  return e;
}

Error X509StoreVerifier::VerifyX509(const std::vector<X509*>& certs, const std::string& serverName,
                                    std::chrono::system_clock::time_point now) {
  if (certs.empty()) return NewCertificateError(CertificateReason::Other, "no certificate presented");
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < certs.size(); i++) sk_X509_push(untrusted, certs[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store_, certs[0], untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (!serverName.empty()) {
    // An IP literal is checked against IP SANs, anything else as a DNS name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) != 1) {
      ERR_clear_error();
      X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
  }
  int ok = X509_verify_cert(ctx);
  int code = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  if (ok == 1) return {};
  std::string msg = X509_verify_cert_error_string(code);
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return NewCertificateError(CertificateReason::Expired,
                                 "x509: certificate has expired or is not yet valid: " + msg);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return NewCertificateError(CertificateReason::NotYetValid,
                                 "x509: certificate has expired or is not yet valid: " + msg);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return NewCertificateError(CertificateReason::HostnameMismatch,
                                 "x509: certificate is not valid for " + serverName);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return NewCertificateError(CertificateReason::SelfSigned,
                                 "x509: certificate signed by unknown authority (self-signed)");
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return NewCertificateError(CertificateReason::UnknownAuthority,
                                 "x509: certificate signed by unknown authority");
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
      return NewCertificateError(CertificateReason::BadSignature, "x509: " + msg);
    default:
      return NewCertificateError(CertificateReason::Other, "x509: " + msg);
  }
}

}  // namespace zantor::platform::utls
