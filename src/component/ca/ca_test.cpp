#include "component/ca/ca.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "ntp/time.h"
#include "platform/net/nettest/wait.h"
#include "platform/tls/tlstest/tlstest.h"
#include "runtime/task.h"

namespace zantor::component::ca {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tls = platform::tls;
using tls::tlstest::Issued;

// The safe folders are read once per process, so the test's folders are set
// up before anything runs: a home folder and one SAFE_PATHS entry.
struct Folders {
  std::string root, home, safe, outside;
};
const Folders& folders() {
  static const Folders f = [] {
    char tmpl[] = "/tmp/ca_test.XXXXXX";
    std::string root = mkdtemp(tmpl);
    Folders f{root, root + "/home", root + "/safe", root + "/outside"};
    fs::create_directories(f.home + "/.config/zantor");
    fs::create_directories(f.safe);
    fs::create_directories(f.outside);
    setenv("HOME", f.home.c_str(), 1);
    setenv("SAFE_PATHS", (" " + f.safe + " ::").c_str(), 1);
    unsetenv("SKIP_SAFE_PATH_CHECK");
    // Every test process of the binary makes the folders; each removes its
    // own at exit (a forked child that exits leaves them to its parent).
    // The path is copied out of f, which is gone by then.
    static char made[sizeof tmpl];
    static pid_t maker;
    std::memcpy(made, tmpl, sizeof tmpl);
    maker = getpid();
    std::atexit([] {
      if (getpid() != maker) return;
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return f;
  }();
  return f;
}
const bool foldersReady = (folders(), true);

TEST(Switches, ParseEnvBool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseEnvBool(t)) << t;
  for (const char* f : {"0", "f", "false", "yes", "on", "", " true", "tRUE"})
    EXPECT_FALSE(ParseEnvBool(f)) << f;
  EXPECT_FALSE(ParseEnvBool(nullptr));
}

TEST(Fingerprint, CalculateAndParse) {
  EXPECT_EQ(CalculateFingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string hex =
      "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:78:52:B8:55";
  EXPECT_TRUE(NewFingerprintVerifier("  " + hex + "\n"));
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {std::string(62, 'a'), "fingerprint string length error,need sha256 fingerprint"},
      {std::string(66, 'a'), "fingerprint string length error,need sha256 fingerprint"},
      {std::string(63, 'a') + "g", "fingerprint string decode error: encoding/hex: invalid byte: U+0067 'g'"},
      {std::string(63, 'a'), "fingerprint string decode error: encoding/hex: odd length hex string"},
      {"chrome",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, "
       "use "
       "`client-fingerprint`"},
      {"Chrome", "fingerprint string decode error: encoding/hex: invalid byte: U+0068 'h'"},
  };
  for (const auto& c : cases) {
    auto v = NewFingerprintVerifier(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().Text(), c.want);
  }
  // The decoder's error stays reachable.
  EXPECT_TRUE(NewFingerprintVerifier("zz").error().Cause());
}

TEST(Fingerprint, Verifier) {
  Issued ca = tls::tlstest::Make({.commonName = "CA", .isCA = true});
  Issued leaf = tls::tlstest::Make({.dnsNames = {"localhost"}, .issuer = &ca});
  Issued expiredSelf = tls::tlstest::Make({.dnsNames = {"elsewhere"}, .notBefore = -48h, .notAfter = -24h});
  auto pinOf = [](const Issued& i) { return CalculateFingerprint(i.cert.Der()); };

  // A pinned leaf is enough on its own.
  auto v = NewFingerprintVerifier(pinOf(expiredSelf));
  ASSERT_TRUE(v);
  EXPECT_FALSE((*v)({expiredSelf.cert}, "any.host"));

  // A pinned root needs a valid chain for the name, at the given clock.
  auto byRoot = NewFingerprintVerifier(pinOf(ca));
  ASSERT_TRUE(byRoot);
  EXPECT_FALSE((*byRoot)({leaf.cert, ca.cert}, "localhost"));
  EXPECT_FALSE((*byRoot)({leaf.cert, ca.cert}, ""));
  Error wrongName = (*byRoot)({leaf.cert, ca.cert}, "other.test");
  ASSERT_NE(runtime::As<tls::CertificateError>(wrongName), nullptr);
  EXPECT_EQ(runtime::As<tls::CertificateError>(wrongName)->reason, tls::CertReason::HostnameMismatch);
  auto later = NewFingerprintVerifier(pinOf(ca), [] { return std::chrono::system_clock::now() + 24h * 365; });
  Error expired = (*later)({leaf.cert, ca.cert}, "localhost");
  ASSERT_NE(runtime::As<tls::CertificateError>(expired), nullptr);
  EXPECT_EQ(runtime::As<tls::CertificateError>(expired)->reason, tls::CertReason::Expired);

  // No presented certificate matches (the pinned root was not sent).
  Error miss = (*byRoot)({leaf.cert}, "localhost");
  EXPECT_EQ(miss.Text(), "certificate fingerprints do not match");
  EXPECT_EQ(runtime::As<tls::CertificateError>(miss)->reason, tls::CertReason::PinMismatch);
  EXPECT_TRUE(miss.HasKind(runtime::ErrorKind::Certificate));
  EXPECT_EQ((*byRoot)({}, "localhost").Text(), "certificate fingerprints do not match");
}

TEST(GetTLSConfig, EditsOnlyItsSettings) {
  auto given = std::make_shared<tls::Config>();
  given->serverName = "example.test";
  given->nextProtos = {"h2"};
  given->rootCAs = tls::CertPool::New();
  given->time = [] { return std::chrono::system_clock::time_point{}; };
  auto cfg = GetTLSConfig({.TLSConfig = given});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->get(), given.get());
  EXPECT_EQ(given->rootCAs, GetCertPool());
  EXPECT_EQ(GetCertPool(), GetCertPool());
  EXPECT_GT(given->time(), std::chrono::system_clock::now() - 1h);
  EXPECT_EQ(given->serverName, "example.test");
  EXPECT_FALSE(given->insecureSkipVerify);
  EXPECT_FALSE(given->verifyConnection);
  EXPECT_FALSE(given->getClientCertificate);

  // The zero-trust pool is absent with an empty bundle: no roots of its own.
  auto zt = GetTLSConfig({.ZeroTrust = true});
  ASSERT_TRUE(zt);
  EXPECT_EQ((*zt)->rootCAs, nullptr);

  auto pinned = GetTLSConfig({.Fingerprint = std::string(64, 'a')});
  ASSERT_TRUE(pinned);
  EXPECT_TRUE((*pinned)->insecureSkipVerify);
  ASSERT_TRUE((*pinned)->verifyConnection);
  EXPECT_EQ((*pinned)->verifyConnection({}).Text(), "certificate fingerprints do not match");

  EXPECT_EQ(GetTLSConfig({.Fingerprint = "chrome"}).error().Text().substr(0, 13), "`fingerprint`");
}

TEST(GetTLSConfig, FollowsTheEngineClock) {
  Issued ca = tls::tlstest::Make({.commonName = "CA", .isCA = true});
  Issued leaf = tls::tlstest::Make({.dnsNames = {"localhost"}, .issuer = &ca});
  auto cfg = GetTLSConfig({.Fingerprint = CalculateFingerprint(ca.cert.Der())});
  ASSERT_TRUE(cfg);
  tls::ConnectionState st;
  st.serverName = "localhost";
  st.peerCertificates = {leaf.cert, ca.cert};
  EXPECT_FALSE((*cfg)->verifyConnection(st));
  // A year's offset on the engine clock: the leaf has expired by then, for
  // the pin check and for the standard one alike.
  ntp::SetOffset(std::chrono::hours(24 * 365));
  EXPECT_GT((*cfg)->time(), std::chrono::system_clock::now() + std::chrono::hours(24 * 364));
  Error e = (*cfg)->verifyConnection(st);
  ntp::SetOffset({});
  ASSERT_NE(runtime::As<tls::CertificateError>(e), nullptr) << e.Text();
  EXPECT_EQ(runtime::As<tls::CertificateError>(e)->reason, tls::CertReason::Expired);
}

TEST(KeyPair, InlineAndRandom) {
  for (const char* type : {"", "rsa", "p256", "p384", "ed25519"}) {
    auto kp = NewRandomTLSKeyPair(type);
    ASSERT_TRUE(kp) << type;
    EXPECT_NE(kp->keyPem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    auto certs = tls::ParsePEMCertificates(kp->certPem);
    ASSERT_TRUE(certs);
    ASSERT_EQ(certs->size(), 1u);
    EXPECT_EQ(kp->fingerprint, CalculateFingerprint((*certs)[0].Der()));
    auto loader = NewTLSKeyPairLoader(kp->certPem, kp->keyPem);
    ASSERT_TRUE(loader) << type;
    auto pair = (*loader)();
    ASSERT_TRUE(pair);
    EXPECT_EQ((*pair)->Leaf().Der(), (*certs)[0].Der());
    if (std::string_view(type).empty()) {
      EXPECT_EQ(EVP_PKEY_get_bits((*pair)->key.get()), 2048);
      EXPECT_EQ(EVP_PKEY_get_base_id((*pair)->key.get()), EVP_PKEY_RSA);
    }
  }
  auto gen = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(gen);
  EXPECT_TRUE((*gen)());
}

TEST(KeyPair, PathsAndSafety) {
  const auto& f = folders();
  auto kp = NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(kp);
  tls::tlstest::WriteFile(f.home + "/.config/zantor/c.pem", kp->certPem);
  tls::tlstest::WriteFile(f.home + "/.config/zantor/k.pem", kp->keyPem);
  tls::tlstest::WriteFile(f.safe + "/c.pem", kp->certPem);
  tls::tlstest::WriteFile(f.safe + "/k.pem", kp->keyPem);
  tls::tlstest::WriteFile(f.outside + "/c.pem", kp->certPem);
  tls::tlstest::WriteFile(f.outside + "/k.pem", kp->keyPem);
  fs::create_symlink(f.outside + "/k.pem", f.safe + "/link-k.pem");
  fs::create_symlink(f.outside, f.home + "/.config/zantor/outdir");

  EXPECT_TRUE(NewTLSKeyPairLoader("c.pem", "k.pem"));  // relative: under the home folder
  EXPECT_TRUE(NewTLSKeyPairLoader(f.safe + "/c.pem", f.safe + "/k.pem"));

  std::string home = f.home + "/.config/zantor";
  auto notSafe = [&](const std::string& p) {
    return "path is not subpath of home directory or SAFE_PATHS: " + p + " \n allowed paths: [" + home + " " +
           f.safe + "]";
  };
  struct Case {
    std::string cert, key, pathError;
  } cases[] = {
      {f.outside + "/c.pem", f.outside + "/k.pem", notSafe(f.outside + "/c.pem")},
      {"c.pem", "../../../outside/k.pem", notSafe(f.outside + "/k.pem")},
      // Links inside a safe folder that lead out of it are refused.
      {f.safe + "/c.pem", f.safe + "/link-k.pem", notSafe(f.safe + "/link-k.pem")},
      {"c.pem", "outdir/k.pem", notSafe(home + "/outdir/k.pem")},
  };
  for (const auto& c : cases) {
    auto l = NewTLSKeyPairLoader(c.cert, c.key);
    ASSERT_FALSE(l) << c.key;
    EXPECT_NE(l.error().Text().find(", or path error: " + c.pathError), std::string::npos)
        << l.error().Text();
    EXPECT_EQ(l.error().Text().rfind("parse certificate failed, maybe format error:", 0), 0u);
  }
  // Only a certificate: the empty key path is the home folder itself.
  auto onlyCert = GetTLSConfig({.Certificate = f.safe + "/c.pem"});
  ASSERT_FALSE(onlyCert);
  EXPECT_EQ(onlyCert.error().Text().rfind("parse certificate failed, maybe format error:", 0), 0u);
}

TEST(KeyPair, WatchedFilesReload) {
  const auto& f = folders();
  std::string dir = f.safe + "/watch";
  fs::create_directories(dir);
  auto a = NewRandomTLSKeyPair("p256");
  auto b = NewRandomTLSKeyPair("p256");
  tls::tlstest::WriteFile(dir + "/c.pem", a->certPem);
  tls::tlstest::WriteFile(dir + "/k.pem", a->keyPem);
  auto loader = NewTLSKeyPairLoader(dir + "/c.pem", dir + "/k.pem");
  ASSERT_TRUE(loader);
  auto fp = [&] { return CalculateFingerprint((*(*loader)())->Leaf().Der()); };
  EXPECT_EQ(fp(), a->fingerprint);

  using platform::net::nettest::Eventually;
  tls::tlstest::WriteFile(dir + "/c.pem", b->certPem);
  tls::tlstest::WriteFile(dir + "/k.pem", b->keyPem);
  EXPECT_TRUE(Eventually([&] { return fp() == b->fingerprint; }, "the reload of b"));

  // A reload that finds no task to run on is tried again after another
  // quiet period, not left for the next change of the files.
  runtime::detail::FailNextGoForTesting(1);
  tls::tlstest::WriteFile(dir + "/c.pem", a->certPem);
  tls::tlstest::WriteFile(dir + "/k.pem", a->keyPem);
  EXPECT_TRUE(Eventually([&] { return fp() == a->fingerprint; }, "the retried reload of a"));
  runtime::detail::FailNextGoForTesting(0);

  // A broken file keeps the pair in use once its reload has failed. (Every
  // reload since the pair changed to a found a's files, and succeeded.)
  uint64_t failed = FailedKeyPairReloads();
  tls::tlstest::WriteFile(dir + "/c.pem", "broken");
  EXPECT_TRUE(Eventually([&] { return FailedKeyPairReloads() > failed; }, "the failed reload"));
  EXPECT_EQ(fp(), a->fingerprint);
}

}  // namespace
}  // namespace zantor::component::ca
