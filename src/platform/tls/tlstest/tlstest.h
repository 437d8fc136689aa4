// Throwaway certificates for tests: CAs, leaves signed by them, self-signed
// leaves, with chosen names and validity windows (also expired ones, which
// the command-line tools of this OpenSSL version cannot make).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/tls/x509.h"

namespace zantor::platform::tls::tlstest {

struct Issued {
  std::string certPem;
  std::string keyPem;
  Certificate cert;
  std::shared_ptr<EVP_PKEY> key;
};

struct CertRequest {
  std::string commonName = "test";
  std::vector<std::string> dnsNames;
  std::vector<std::string> ips;
  bool isCA = false;
  // Validity relative to now.
  std::chrono::seconds notBefore = std::chrono::hours(-1);
  std::chrono::seconds notAfter = std::chrono::hours(24 * 30);
  const Issued* issuer = nullptr;  // self-signed when null
  bool clientAuth = false;
  // A leaf without the extended key usage extension (which the library's
  // server check lets pass).
  bool noExtKeyUsage = false;
};

// Aborts the test process on failure (these are fixtures, not code under test).
Issued Make(const CertRequest& want);

// Writes text to path (aborting on failure).
void WriteFile(const std::string& path, const std::string& text);

}  // namespace zantor::platform::tls::tlstest
