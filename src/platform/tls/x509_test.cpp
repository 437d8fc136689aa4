#include "platform/tls/x509.h"

#include <gtest/gtest.h>

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "platform/tls/tlstest/tlstest.h"

namespace zantor::platform::tls {
namespace {

using namespace std::chrono_literals;
using tlstest::CertRequest;
using tlstest::Issued;

struct Pki {
  Issued ca = tlstest::Make({.commonName = "Test CA", .isCA = true});
  Issued inter = tlstest::Make({.commonName = "Test Intermediate", .isCA = true, .issuer = &ca});
  Issued other = tlstest::Make({.commonName = "Other CA", .isCA = true});
};

TEST(Verify, ReasonsTable) {
  Pki pki;
  auto roots = CertPool::New();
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
  Issued self = tlstest::Make({.dnsNames = {"localhost"}});
  // A name only in the subject's common name names no host.
  Issued cnOnly = tlstest::Make({.commonName = "localhost", .issuer = &pki.ca});

  struct Case {
    const char* name;
    const Issued* leaf;
    std::vector<Certificate> inters;
    std::string host;
    std::optional<CertReason> want;
  } cases[] = {
      {"good", &good, {}, "localhost", std::nullopt},
      {"case-insensitive", &good, {}, "LocalHost", std::nullopt},
      {"wildcard", &good, {}, "a.example.test", std::nullopt},
      {"nested wildcard", &good, {}, "a.b.example.test", CertReason::HostnameMismatch},
      {"ip", &good, {}, "127.0.0.1", std::nullopt},
      {"ip not named", &good, {}, "127.0.0.2", CertReason::HostnameMismatch},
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
    Error e = Verify(c.leaf->cert, {.roots = roots, .intermediates = c.inters, .dnsName = c.host});
    if (!c.want) {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
      continue;
    }
    ASSERT_TRUE(e) << c.name;
    auto* d = runtime::As<CertificateError>(e);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->reason, *c.want) << c.name << ": " << e.Text();
    EXPECT_TRUE(e.HasKind(runtime::ErrorKind::Certificate)) << c.name;
  }
}

TEST(Verify, UsesTheGivenClock) {
  Pki pki;
  auto roots = CertPool::New();
  roots->AddCert(pki.ca.cert);
  Issued leaf = tlstest::Make({.dnsNames = {"localhost"}, .issuer = &pki.ca});
  auto later = [] { return std::chrono::system_clock::now() + 24h * 365; };
  Error e = Verify(leaf.cert, {.roots = roots, .dnsName = "localhost", .currentTime = later});
  ASSERT_TRUE(e);
  EXPECT_EQ(runtime::As<CertificateError>(e)->reason, CertReason::Expired);
}

TEST(CertPool, PemAndKeyPairs) {
  Pki pki;
  auto pool = CertPool::New();
  EXPECT_FALSE(pool->AppendCertsFromPEM("not pem"));
  EXPECT_TRUE(pool->AppendCertsFromPEM(pki.ca.certPem + "junk\n" + pki.other.certPem));
  EXPECT_EQ(pool->Len(), 2u);

  auto certs = ParsePEMCertificates(pki.ca.certPem + pki.inter.certPem);
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].Der(), pki.ca.cert.Der());

  auto kp = X509KeyPair(pki.inter.certPem + pki.ca.certPem, pki.inter.keyPem);
  ASSERT_TRUE(kp) << kp.error().Text();
  EXPECT_EQ(kp->chain.size(), 2u);
  EXPECT_FALSE(X509KeyPair(pki.inter.certPem, pki.ca.keyPem));  // key of another certificate
  EXPECT_FALSE(X509KeyPair("", pki.ca.keyPem));
  EXPECT_FALSE(X509KeyPair(pki.ca.certPem, ""));
  EXPECT_FALSE(Certificate::ParseDER(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01}));
}

}  // namespace
}  // namespace zantor::platform::tls
