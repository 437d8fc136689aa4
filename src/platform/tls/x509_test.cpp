/*
 * Checks chain verification, PEM and key-pair loading and the system trust store against
 * certificates that tlstest makes on the spot. The verification table runs leaves with different
 * flaws through Verify and compares the typed reason carried in the error, not its text. The
 * system-store test steers CertPool::System through two environment variables, then examines the
 * pool twice: by verifying a leaf and by looking up the bundle's roots directly in its store. The
 * environment belongs to the whole process, so that test must not run beside threads that read or
 * change it.
 */
#include "platform/tls/x509.h"

#include <gtest/gtest.h>

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/tls/tlstest/tlstest.h"

namespace zantor::platform::tls {
namespace {

using namespace std::chrono_literals;
using tlstest::CertRequest;
using tlstest::Issued;

// A fresh set of authorities for one test. The order of the members matters: inter is signed by ca
// through a pointer, so ca must be constructed first. other is unrelated to both and can be left
// out of a test's roots.
struct X509Pki {
  Issued ca = tlstest::Make({.commonName = "Test CA", .isCA = true});
  Issued inter = tlstest::Make({.commonName = "Test Intermediate", .isCA = true, .issuer = &ca});
  Issued other = tlstest::Make({.commonName = "Other CA", .isCA = true});
};

TEST(Verify, ReasonsTable) {
  X509Pki pki;
  auto roots = CertPool::New();
  // ca is the one trusted root here, so a leaf under inter or other passes only if its chain can
  // be completed to ca.
  roots->AddCert(pki.ca.cert);
  Issued good = tlstest::Make({.commonName = "localhost",
                               .dnsNames = {"localhost", "*.example.test"},
                               .ips = {"127.0.0.1"},
                               .issuer = &pki.ca});
  Issued viaInter = tlstest::Make({.dnsNames = {"localhost"}, .issuer = &pki.inter});
  Issued expired =
      tlstest::Make({.dnsNames = {"localhost"}, .notBefore = -48h, .notAfter = -24h, .issuer = &pki.ca});
  Issued future =
      tlstest::Make({.dnsNames = {"localhost"}, .notBefore = 24h, .notAfter = 48h, .issuer = &pki.ca});
  Issued foreign = tlstest::Make({.dnsNames = {"localhost"}, .issuer = &pki.other});
  // With no issuer given, the leaf signs itself. It must be told apart from foreign, whose issuer
  // exists but is not trusted.
  Issued self = tlstest::Make({.dnsNames = {"localhost"}});
  // A name only in the subject's common name names no host.
  Issued cnOnly = tlstest::Make({.commonName = "localhost", .issuer = &pki.ca});

  struct Case {
    const char* name;
    const Issued* leaf;
    std::vector<Certificate> inters;
    std::string host;
    // nullopt means Verify must accept the leaf; otherwise this is the exact reason it must
    // report.
    std::optional<CertReason> want;
  } cases[] = {
      {"good", &good, {}, "localhost", std::nullopt},
      {"case-insensitive", &good, {}, "LocalHost", std::nullopt},
      {"wildcard", &good, {}, "a.example.test", std::nullopt},
      {"nested wildcard", &good, {}, "a.b.example.test", CertReason::HostnameMismatch},
      {"ip", &good, {}, "127.0.0.1", std::nullopt},
      {"ip not named", &good, {}, "127.0.0.2", CertReason::HostnameMismatch},
      // A fully qualified name is the name without its final dot; an
      // IPv4-mapped address is the IPv4 address.
      {"final dot", &good, {}, "localhost.", std::nullopt},
      {"final dot, wildcard", &good, {}, "a.example.test.", std::nullopt},
      {"two final dots", &good, {}, "localhost..", CertReason::HostnameMismatch},
      {"ipv4-mapped", &good, {}, "::ffff:127.0.0.1", std::nullopt},
      {"ipv4-mapped, bracketed", &good, {}, "[::ffff:127.0.0.1]", std::nullopt},
      {"ipv4-mapped not named", &good, {}, "::ffff:127.0.0.2", CertReason::HostnameMismatch},
      {"ipv6 not named", &good, {}, "::1", CertReason::HostnameMismatch},
      {"the root alone", &good, {}, ".", CertReason::HostnameMismatch},
      {"no host check", &good, {}, "", std::nullopt},
      {"common name only", &cnOnly, {}, "localhost", CertReason::HostnameMismatch},
      {"wrong name", &good, {}, "wrong.test", CertReason::HostnameMismatch},
      {"intermediate", &viaInter, {pki.inter.cert}, "localhost", std::nullopt},
      {"missing intermediate", &viaInter, {}, "localhost", CertReason::UnknownAuthority},
      {"expired", &expired, {}, "localhost", CertReason::Expired},
      {"not yet valid", &future, {}, "localhost", CertReason::NotYetValid},
      {"unknown issuer", &foreign, {}, "localhost", CertReason::UnknownAuthority},
      {"self-signed", &self, {}, "localhost", CertReason::SelfSigned},
  };
  for (const auto& c : cases) {
    // currentTime stays unset, so the system clock decides; expired and future miss it by 24 hours
    // on either side.
    Error e = Verify(c.leaf->cert, {.roots = roots, .intermediates = c.inters, .dnsName = c.host});
    if (!c.want) {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
      continue;
    }
    // The assertions stop the test before a null detail would be dereferenced. A wrong reason is
    // an EXPECT, so later rows still run.
    ASSERT_TRUE(e) << c.name;
    auto* d = runtime::As<CertificateError>(e);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->reason, *c.want) << c.name << ": " << e.Text();
    EXPECT_TRUE(e.HasKind(runtime::ErrorKind::Certificate)) << c.name;
  }
}

TEST(Verify, UsesTheGivenClock) {
  X509Pki pki;
  auto roots = CertPool::New();
  roots->AddCert(pki.ca.cert);
  Issued leaf = tlstest::Make({.dnsNames = {"localhost"}, .issuer = &pki.ca});
  // 24h * 365 is 8760 hours ahead, which must lie past the leaf's default validity. If Verify
  // ignored currentTime, it would accept this leaf and the assertion below would stop the test.
  auto later = [] { return std::chrono::system_clock::now() + 24h * 365; };
  Error e = Verify(leaf.cert, {.roots = roots, .dnsName = "localhost", .currentTime = later});
  ASSERT_TRUE(e);
  EXPECT_EQ(runtime::As<CertificateError>(e)->reason, CertReason::Expired);
}

TEST(CertPool, PemAndKeyPairs) {
  X509Pki pki;
  auto pool = CertPool::New();
  EXPECT_FALSE(pool->AppendCertsFromPEM("not pem"));
  // Text between the blocks is skipped, so the junk line must not keep the second certificate out
  // of the count.
  EXPECT_TRUE(pool->AppendCertsFromPEM(pki.ca.certPem + "junk\n" + pki.other.certPem));
  EXPECT_EQ(pool->Len(), 2u);

  auto certs = ParsePEMCertificates(pki.ca.certPem + pki.inter.certPem);
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 2u);
  // Comparing the DER bytes shows that the blocks come back in the order of the text.
  EXPECT_EQ((*certs)[0].Der(), pki.ca.cert.Der());

  // The first certificate in the text is the leaf, so the key must be inter's; ca follows as the
  // rest of the chain.
  auto kp = X509KeyPair(pki.inter.certPem + pki.ca.certPem, pki.inter.keyPem);
  ASSERT_TRUE(kp) << kp.error().Text();
  EXPECT_EQ(kp->chain.size(), 2u);
  EXPECT_FALSE(X509KeyPair(pki.inter.certPem, pki.ca.keyPem));  // key of another certificate
  EXPECT_FALSE(X509KeyPair("", pki.ca.keyPem));
  EXPECT_FALSE(X509KeyPair(pki.ca.certPem, ""));
  EXPECT_FALSE(Certificate::ParseDER(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01}));
}

// Sets an environment variable for one scope (unset when value is null).
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    // Copied at once, because setenv and unsetenv may invalidate the pointer that getenv returned.
    // old_ stays empty when the variable was not set, which differs from being set to an empty
    // string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a pointer, not copied, so the name must outlive the scope.
  const char* name_;
  std::optional<std::string> old_;
};

// True when the pool's lookups find c by its subject.
bool PoolHas(const CertPool& pool, const Certificate& c) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), pool.Store(), nullptr, nullptr) != 1) return false;
  // The lookup goes through the store's sources, so a root in a hashed folder can be loaded here
  // on demand. The returned stack holds references of its own.
  STACK_OF(X509)* found = X509_STORE_CTX_get1_certs(ctx.get(), X509_get_subject_name(c.Raw()));
  bool has = false;
  // Different certificates may share a subject, so a match needs the full comparison. found may be
  // null when the lookup fails.
  for (int i = 0; found && i < sk_X509_num(found); ++i)
    has = has || X509_cmp(sk_X509_value(found, i), c.Raw()) == 0;
  // Releases both the stack and the references in it.
  sk_X509_pop_free(found, X509_free);
  return has;
}

// The system pool reads the hashed folder on demand in place of the bundle:
// every authority of the bundle must still be found, a foreign issuer must
// still fail, and both overrides must still reach the pool.
TEST(CertPool, SystemTrustIsTheBundlesAndOverridesStillApply) {
  X509Pki pki;
  Issued leaf = tlstest::Make({.dnsNames = {"localhost"}, .issuer = &pki.ca});
  namespace fs = std::filesystem;
  // The process id keeps parallel runs of the test program out of each other's folder.
  fs::path tmp = fs::temp_directory_path() / ("x509-test-" + std::to_string(::getpid()));
  fs::create_directories(tmp / "hashed");
  fs::create_directories(tmp / "empty");
  char hash[16];
  // OpenSSL finds certificates in a folder by file name: the subject hash as eight hex digits, a
  // dot and a counter. With ".0" and the terminator that takes 11 of the 16 bytes.
  std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(pki.ca.cert.Raw()));
  // The temporary stream closes at the end of the statement, so the file is complete before a pool
  // reads it.
  std::ofstream(tmp / "hashed" / hash) << pki.ca.certPem;
  std::ofstream(tmp / "ca.pem") << pki.ca.certPem;

  // This path is built into the library and the environment variables do not alter it, so it gives
  // the same yardstick for each case.
  std::ifstream bundleIn(X509_get_default_cert_file());
  std::string bundleText((std::istreambuf_iterator<char>(bundleIn)), std::istreambuf_iterator<char>());
  auto bundle = ParsePEMCertificates(bundleText);
  ASSERT_TRUE(bundle);

  struct Case {
    const char* name;
    std::string file;
    std::string dir;
    bool trustsTestCA;
    bool trustsBundle;
  } cases[] = {
      {"system", "", "", false, true},
      // A named bundle joins the default folder, as with the library's
      // default paths; naming both replaces the system's trust entirely.
      {"SSL_CERT_FILE", (tmp / "ca.pem").string(), "", true, true},
      {"SSL_CERT_DIR", "", (tmp / "hashed").string(), true, true},
      {"both", (tmp / "ca.pem").string(), (tmp / "empty").string(), true, false},
  };
  for (const auto& c : cases) {
    // Both variables must be in place before System() runs. The scopes end with the iteration, so
    // the next case starts from the original environment.
    EnvScope file(X509_get_default_cert_file_env(), c.file.empty() ? nullptr : c.file.c_str());
    EnvScope dir(X509_get_default_cert_dir_env(), c.dir.empty() ? nullptr : c.dir.c_str());
    auto pool = CertPool::System();
    ASSERT_TRUE(pool) << c.name;
    Error e = Verify(leaf.cert, {.roots = *pool, .dnsName = "localhost"});
    if (c.trustsTestCA) {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(runtime::As<CertificateError>(e)->reason, CertReason::UnknownAuthority) << c.name;
    }
    size_t missing = 0;
    // Counting exposes partial trust: in the "both" case the whole bundle must be gone, so missing
    // has to equal its size rather than just be above 0.
    for (const auto& root : *bundle) missing += PoolHas(**pool, root) ? 0 : 1;
    if (c.trustsBundle) {
      EXPECT_EQ(missing, 0u) << c.name << ": of " << bundle->size();
    } else {
      EXPECT_EQ(missing, bundle->size()) << c.name;
    }
  }
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace zantor::platform::tls
