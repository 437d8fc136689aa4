// Helpers shared by the files of this package (not part of its interface).
#pragma once

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "platform/tls/x509.h"

namespace zantor::platform::tls::internal {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A stack that does not own its certificates.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

CertReason ReasonFromVerifyCode(int code);
Error VerifyCodeError(int code);
// The name a server name stands for in SNI and in the certificate check:
// brackets dropped from an IPv6 literal, one final dot from a host name.
std::string HostOf(const std::string& serverName);
// Sets the host name or IP address that the leaf must name.
Error SetVerifyTarget(X509_VERIFY_PARAM* param, const std::string& name);
bool IsIPLiteral(const std::string& s);

}  // namespace zantor::platform::tls::internal
