#include "platform/tls/x509.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/tls/internal.h"

namespace zantor::platform::tls {

std::string_view CertReasonName(CertReason r) {
  switch (r) {
    case CertReason::Expired:
      return "expired";
    case CertReason::NotYetValid:
      return "not yet valid";
    case CertReason::HostnameMismatch:
      return "host name mismatch";
    case CertReason::UnknownAuthority:
      return "unknown authority";
    case CertReason::SelfSigned:
      return "self-signed";
    case CertReason::PinMismatch:
      return "pin mismatch";
    case CertReason::Invalid:
      return "invalid";
  }
  return "invalid";
}

Error NewCertificateError(CertReason reason, std::string text, int verifyCode) {
  return Error::WithDetail(std::move(text), std::make_shared<CertificateError>(reason, verifyCode), {},
                           runtime::Kinds(runtime::ErrorKind::Certificate));
}

namespace internal {

CertReason ReasonFromVerifyCode(int code) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return CertReason::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CertReason::NotYetValid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return CertReason::HostnameMismatch;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return CertReason::SelfSigned;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CertReason::UnknownAuthority;
    default:
      return CertReason::Invalid;
  }
}

Error VerifyCodeError(int code) {
  return NewCertificateError(ReasonFromVerifyCode(code),
                             std::string("x509: ") + X509_verify_cert_error_string(code), code);
}

std::string HostOf(const std::string& serverName) {
  std::string host = serverName;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  // "name." is the same name, written fully qualified; neither SNI nor a
  // certificate carries the root's dot (RFC 6066), so one is dropped.
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  return host;
}

Error SetVerifyTarget(X509_VERIFY_PARAM* param, const std::string& name) {
  if (name.empty()) return {};
  std::string host = HostOf(name);
  // An IP literal is checked against the IP addresses the certificate
  // names. An IPv4-mapped IPv6 address ("::ffff:127.0.0.1") is dialled as
  // the IPv4 address, and a certificate names that one in its 4 bytes.
  unsigned char ip[16];
  if (inet_pton(AF_INET, host.c_str(), ip) == 1) {
    if (X509_VERIFY_PARAM_set1_ip(param, ip, 4) != 1) {
      return Error::New("x509: cannot use IP address " + host);
    }
    return {};
  }
  if (inet_pton(AF_INET6, host.c_str(), ip) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    bool mapped = std::equal(std::begin(kMapped), std::end(kMapped), ip);
    if (X509_VERIFY_PARAM_set1_ip(param, mapped ? ip + 12 : ip, mapped ? 4 : 16) != 1) {
      return Error::New("x509: cannot use IP address " + host);
    }
    return {};
  }
  // "." alone names no host: refused rather than left without a check.
  if (host.empty() || host == ".") {
    return NewCertificateError(CertReason::HostnameMismatch, "x509: no host name in " + name, 0);
  }
  // No partial wildcards ("f*.example.com"), and names only from the
  // subjectAltName: a subject common name is never taken for a host name,
  // as browsers do.
  X509_VERIFY_PARAM_set_hostflags(param,
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return Error::New("x509: cannot use host name " + host);
  }
  return {};
}

bool IsIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace internal

std::string TakeSslErrorText() {
  unsigned long last = 0, e;
  while ((e = ERR_get_error()) != 0) last = e;
  if (last == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(last);
  return reason ? std::string(reason) : std::string(buf);
}

Result<Certificate> Certificate::ParseDER(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x || p != der.data() + der.size()) {
    X509_free(x);
    ERR_clear_error();
    return Error::New("x509: malformed certificate");
  }
  Certificate c;
  c.x_.reset(x, X509_free);
  c.der_.assign(der.begin(), der.end());
  return c;
}

Certificate Certificate::FromX509(X509* x) {
  Certificate c;
  if (!x) return c;
  X509_up_ref(x);
  c.x_.reset(x, X509_free);
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  if (n > 0) {
    c.der_.assign(out, out + n);
    OPENSSL_free(out);
  }
  return c;
}

Result<std::vector<Certificate>> ParsePEMCertificates(std::string_view pem) {
  std::vector<Certificate> out;
  internal::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error::New("x509: out of memory");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    std::string blockName(name);
    std::vector<uint8_t> der(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (blockName != "CERTIFICATE") continue;
    auto c = Certificate::ParseDER(der);
    if (!c) return c.error();
    out.push_back(std::move(*c));
  }
  ERR_clear_error();
  return out;
}

CertPool::CertPool() : store_(X509_STORE_new()) {}
CertPool::~CertPool() {
  X509_STORE_free(store_);
}

std::shared_ptr<CertPool> CertPool::New() {
  return std::shared_ptr<CertPool>(new CertPool());
}

namespace {

// True when dir holds certificates under their subject-hash names
// ("1a2b3c4d.0"), the layout the hashed-folder lookup reads.
bool hasHashedCerts(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n.size() == 10 && n.substr(8) == ".0" &&
        n.substr(0, 8).find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

Result<std::shared_ptr<CertPool>> CertPool::System() {
  auto p = New();
  if (!p->store_) return Error::New("x509: system trust store unavailable: " + TakeSslErrorText());
  // The same sources as the TLS library's default paths: the bundle file
  // (SSL_CERT_FILE overrides it), the hashed folder (SSL_CERT_DIR overrides
  // it) and the store URI. A file lookup parses the whole bundle, some 150
  // certificates and most of a short fetch's time, before the first
  // handshake; the folder lookup reads one certificate when a chain asks for
  // its issuer. Where the system keeps every authority of its bundle in the
  // default hashed folder as well (the system's certificate tool writes both
  // from one list), that folder stands in for the default bundle. A bundle
  // named by SSL_CERT_FILE is read as given, and a system without a hashed
  // folder keeps the bundle.
  const char* fileEnv = std::getenv(X509_get_default_cert_file_env());
  const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
  const std::string defaultDir = X509_get_default_cert_dir();
  std::string dirs = dirEnv ? dirEnv : defaultDir;
  bool readBundle = fileEnv != nullptr || !hasHashedCerts(defaultDir);
  if (!readBundle && dirEnv) dirs += std::string(":") + defaultDir;
  if (readBundle) {
    X509_LOOKUP* file = X509_STORE_add_lookup(p->store_, X509_LOOKUP_file());
    if (!file) return Error::New("x509: system trust store unavailable: " + TakeSslErrorText());
    // A missing bundle is no error, as with the default paths.
    (void)X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);
  }
  X509_LOOKUP* dir = X509_STORE_add_lookup(p->store_, X509_LOOKUP_hash_dir());
  if (!dir) return Error::New("x509: system trust store unavailable: " + TakeSslErrorText());
  (void)X509_LOOKUP_add_dir(dir, dirs.c_str(), X509_FILETYPE_PEM);
  X509_LOOKUP* store = X509_STORE_add_lookup(p->store_, X509_LOOKUP_store());
  if (!store) return Error::New("x509: system trust store unavailable: " + TakeSslErrorText());
  (void)X509_LOOKUP_add_store(store, nullptr);
  ERR_clear_error();
  return p;
}

void CertPool::AddCert(const Certificate& c) {
  if (!c.Valid()) return;
  // A duplicate is not an error for a pool.
  if (X509_STORE_add_cert(store_, c.Raw()) == 1) ++count_;
  ERR_clear_error();
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool any = false;
  internal::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  // Unlike a strict parse, a pool takes every certificate it can read and
  // skips the rest.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    bool isCert = std::string_view(name) == "CERTIFICATE";
    std::vector<uint8_t> der(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!isCert) continue;
    auto c = Certificate::ParseDER(der);
    if (!c) continue;
    AddCert(*c);
    any = true;
  }
  ERR_clear_error();
  return any;
}

Error Verify(const Certificate& leaf, const VerifyOptions& opts) {
  if (!leaf.Valid()) return Error::New("x509: no certificate to verify");
  if (!opts.roots) return Error::New("x509: no root pool");
  internal::StackPtr untrusted(sk_X509_new_null());
  for (const auto& c : opts.intermediates) {
    if (c.Valid()) sk_X509_push(untrusted.get(), c.Raw());
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), opts.roots->Store(), leaf.Raw(), untrusted.get()) != 1) {
    return Error::New("x509: " + TakeSslErrorText());
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  auto now = opts.currentTime ? opts.currentTime() : std::chrono::system_clock::now();
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
  if (Error e = internal::SetVerifyTarget(param, opts.dnsName)) return e;
  if (X509_verify_cert(ctx.get()) == 1) return {};
  int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return internal::VerifyCodeError(code);
}

Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem) {
  auto chain = ParsePEMCertificates(certPem);
  if (!chain) return chain.error();
  if (chain->empty()) return Error::New("tls: failed to find any PEM data in certificate input");
  internal::BioPtr bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) {
    ERR_clear_error();
    return Error::New("tls: failed to find any PEM data in key input");
  }
  KeyPair kp;
  kp.chain = std::move(*chain);
  kp.key.reset(key, EVP_PKEY_free);
  if (X509_check_private_key(kp.chain.front().Raw(), key) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  return kp;
}

namespace {
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return runtime::ErrnoError("open " + path, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return runtime::ErrnoError("read " + path, errno);
  return ss.str();
}
}  // namespace

Result<KeyPair> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto cert = readFile(certFile);
  if (!cert) return cert.error();
  auto key = readFile(keyFile);
  if (!key) return key.error();
  return X509KeyPair(*cert, *key);
}

}  // namespace zantor::platform::tls
