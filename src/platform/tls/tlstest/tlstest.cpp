/*
 * Builds X.509 certificates in memory, each with a fresh P-256 key, signed by that key or by a
 * given issuer's. Make fills in names, validity and extensions, signs last, then returns both PEM
 * text and live objects. Failures caught here abort the process through die.
 */
#include "platform/tls/tlstest/tlstest.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace zantor::platform::tls::tlstest {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tlstest: %s failed\n", what);
  std::abort();
}

// The context supplies both certificates because values such as "hash" and "keyid" are computed
// from them, so the subject's public key must already be set.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) die("extension");
  // Adds a copy at the end of the list, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The data pointer belongs to the BIO, so the text is copied out before the caller frees it.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Atomic, so concurrent Make calls draw different serial numbers.
std::atomic<long> serial{1000};

}  // namespace

Issued Make(const CertRequest& want) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) die("key generation");
  X509* x = X509_new();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(want.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(want.notAfter.count()));
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(want.commonName.c_str()), -1, -1, 0);
  // Without an issuer the certificate stands in as its own, so its subject must be filled in
  // before being copied as issuer name.
  X509* issuerCert = want.issuer ? want.issuer->cert.Raw() : x;
  EVP_PKEY* issuerKey = want.issuer ? want.issuer->key.get() : key;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  if (want.isCA) {
    addExt(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, issuerCert, NID_basic_constraints, "CA:FALSE");
    if (!want.noExtKeyUsage) addExt(x, issuerCert, NID_ext_key_usage, want.clientAuth ? "clientAuth" : "serverAuth");
  }
  addExt(x, issuerCert, NID_subject_key_identifier, "hash");
  if (want.issuer) addExt(x, issuerCert, NID_authority_key_identifier, "keyid");
  std::string san;
  for (const auto& d : want.dnsNames) san.append(san.empty() ? "" : ",").append("DNS:").append(d);
  for (const auto& ip : want.ips) san.append(san.empty() ? "" : ",").append("IP:").append(ip);
  if (!san.empty()) addExt(x, issuerCert, NID_subject_alt_name, san);
  // The signature covers all fields set above, so later changes would invalidate it.
  if (X509_sign(x, issuerKey, EVP_sha256()) <= 0) die("signing");

  Issued out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  out.certPem = bioText(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = bioText(b);
  BIO_free(b);
  // FromX509 takes its own reference, so the free below drops only this function's.
  out.cert = Certificate::FromX509(x);
  X509_free(x);
  out.key.reset(key, EVP_PKEY_free);
  return out;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) die("writing a file");
}

}  // namespace zantor::platform::tls::tlstest
