// GetRealityConn against the Reality test server on 127.0.0.1: the accepted
// handshake with an HTTP exchange through it, the sealed session id as the
// server opens it, the hybrid group removal, the browser-like fallback after
// a genuine certificate, and chain failures.
//
// The test CA is the platform's default store here (SSL_CERT_FILE), which
// is what the trust pool starts from. Run with --disable-system-ca, the
// pool is empty while the platform's store still trusts the CA.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <sys/stat.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "component/ca/ca.h"
#include "component/tls/reality.h"
#include "peers.h"
#include "platform/net/tcp.h"
#include "reality_server.h"

namespace zantor::component::tls {
namespace {

using namespace std::chrono_literals;
namespace stdtls = platform::tls;

bool gDisableSystemCa = false;
peers::TestPKI* gPki = nullptr;

const std::string kName = "reality.test";
const std::array<uint8_t, 8> kShortId{0x0a, 0x1b, 0x2c, 0x3d, 0, 0, 0, 0};

std::unique_ptr<peers::RealityServer> startServer(const peers::CertFiles& fallback) {
  peers::RealityServer::Options o;
  o.serverName = kName;
  o.shortIds = {kShortId};
  o.fallbackCert = fallback.cert;
  o.fallbackKey = fallback.key;
  return std::make_unique<peers::RealityServer>(o);
}

peers::CertFiles ordinaryCert() {
  peers::LeafRequest certReq;
  certReq.commonName = kName;
  certReq.dnsNames = {kName};
  return gPki->Leaf(kName, certReq);
}

platform::net::ConnPtr dial(uint16_t port) {
  auto ap = platform::net::AddrPort::Parse("127.0.0.1:" + std::to_string(port));
  auto c = platform::net::DialTcp(runtime::Background(), *ap);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? platform::net::ConnPtr(*c) : nullptr;
}

RealityConfig configFor(const peers::RealityServer& s, bool mlkem = false) {
  RealityConfig cfg;
  cfg.PublicKey = s.PublicKey();
  cfg.ShortID = kShortId;
  cfg.SupportX25519MLKEM768 = mlkem;
  return cfg;
}

Result<std::shared_ptr<UConn>> reality(const peers::RealityServer& s, const std::string& fingerprint,
                                       const RealityConfig& cfg) {
  auto [id, ok] = GetFingerprint(fingerprint);
  EXPECT_TRUE(ok);
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 10s);
  auto r = GetRealityConn(ctx, dial(s.Port()), id, kName, cfg);
  cancel();
  return r;
}

std::string exchange(UConn& c, const std::string& request) {
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  EXPECT_FALSE(c.Write(out).err);
  std::string got;
  uint8_t buf[4096];
  c.SetReadDeadline(runtime::DeadlineAfter(5s));
  for (;;) {
    auto r = c.Read(buf);
    if (r.err) break;
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  return got;
}

bool contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

class Reality : public ::testing::Test {
 protected:
  void SetUp() override {
    if (gDisableSystemCa) GTEST_SKIP() << "runs in the trust-pool mode only";
  }
};

TEST_F(Reality, AcceptedWithAnHttpExchangeInside) {
  auto server = startServer(ordinaryCert());
  struct Case {
    std::string fingerprint;
    bool mlkem;
  };
  for (const Case& c : {Case{"chrome", false}, Case{"chrome", true}, Case{"firefox", false},
                        Case{"safari", false}, Case{"chrome_pq", true}}) {
    SCOPED_TRACE(c.fingerprint + (c.mlkem ? " with X25519MLKEM768" : ""));
    size_t before = server->Hellos().size();
    auto conn = reality(*server, c.fingerprint, configFor(*server, c.mlkem));
    ASSERT_TRUE(conn) << conn.error().Text();
    std::string resp = exchange(**conn, "GET /through HTTP/1.1\r\nHost: reality.test\r\n\r\n");
    EXPECT_NE(resp.find("HTTP/1.1 200 OK"), std::string::npos) << resp;
    EXPECT_NE(resp.find("reality ok"), std::string::npos) << resp;
    (*conn)->Close();

    auto hellos = server->Hellos();
    ASSERT_EQ(hellos.size(), before + 1);
    const auto& h = hellos.back();
    EXPECT_TRUE(h.authenticated);
    // The server opened the id with the plain X25519 share, so that is the
    // key the client used, also when the hybrid share was on offer.
    EXPECT_TRUE(h.opened);
    EXPECT_TRUE(contains(h.shareGroups, 0x001d));
    if (!c.mlkem) {
      EXPECT_FALSE(contains(h.groups, 0x11ec));
      EXPECT_FALSE(contains(h.shareGroups, 0x11ec));
    } else if (c.fingerprint == "chrome") {
      EXPECT_TRUE(contains(h.groups, 0x11ec));
      EXPECT_TRUE(contains(h.shareGroups, 0x11ec));
    }
  }
  auto reqs = server->AuthRequests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front(), "GET /through HTTP/1.1");
}

TEST_F(Reality, SessionIdOpensToVersionTimeAndShortId) {
  auto server = startServer(ordinaryCert());
  auto conn = reality(*server, "chrome", configFor(*server));
  ASSERT_TRUE(conn) << conn.error().Text();
  (*conn)->Close();
  auto hellos = server->Hellos();
  ASSERT_EQ(hellos.size(), 1u);
  const auto& h = hellos[0];
  ASSERT_TRUE(h.opened);
  EXPECT_EQ(h.plain[0], 1);
  EXPECT_EQ(h.plain[1], 8);
  EXPECT_EQ(h.plain[2], 2);
  EXPECT_EQ(h.plain[3], 0);
  int64_t t = 0;
  for (int i = 3; i < 8; ++i) t = t << 8 | h.plain[i];
  EXPECT_LE(std::llabs(t - int64_t(::time(nullptr))), 5);
  EXPECT_TRUE(std::equal(kShortId.begin(), kShortId.end(), h.plain.begin() + 8));
  // The sent session id is the sealed one, not the preset's random bytes:
  // the hello as received carries it at bytes 39 to 70.
  ASSERT_GE(h.raw.size(), 71u);
  EXPECT_EQ(h.raw[38], 32);
}

TEST_F(Reality, GenuineCertificateFailsAndFallsBackToOneHttp2Request) {
  auto server = startServer(ordinaryCert());
  RealityConfig cfg = configFor(*server);
  RAND_bytes(cfg.PublicKey.data(), 32);  // not the server's key
  auto conn = reality(*server, "chrome", cfg);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "REALITY authentication failed");
  ASSERT_EQ(server->Hellos().size(), 1u);
  EXPECT_FALSE(server->Hellos()[0].opened);

  // The request goes out at once; only the close waits.
  ASSERT_TRUE(server->WaitFallbackRequests(1, 5s));
  auto req = server->FallbackRequests()[0];
  EXPECT_TRUE(req.http2Preface);
  ASSERT_TRUE(req.headersFrame);
  EXPECT_EQ(req.Header(":method"), "GET");
  EXPECT_EQ(req.Header(":scheme"), "https");
  EXPECT_EQ(req.Header(":authority"), kName);
  EXPECT_EQ(req.Header(":path"), "/");
  EXPECT_EQ(req.Header("user-agent"), "Chrome");
  std::string cookie = req.Header("cookie");
  ASSERT_EQ(cookie.rfind("padding=", 0), 0u) << cookie;
  std::string pad = cookie.substr(8);
  EXPECT_GE(pad.size(), 30u);
  EXPECT_LE(pad.size(), 61u);
  EXPECT_EQ(pad.find_first_not_of('0'), std::string::npos);
  // The client drops the session 5 to 14 seconds after the answer.
  EXPECT_TRUE(server->WaitFallbackClosed(1, 20s));
}

TEST_F(Reality, InvalidChainIsTheChainErrorWithoutFallback) {
  struct Case {
    std::string what;
    peers::LeafRequest certReq;
  };
  peers::LeafRequest otherName;
  otherName.commonName = "other.test";
  otherName.dnsNames = {"other.test"};
  peers::LeafRequest selfSigned;
  selfSigned.commonName = kName;
  selfSigned.dnsNames = {kName};
  selfSigned.selfSigned = true;
  peers::LeafRequest expired;
  expired.commonName = kName;
  expired.dnsNames = {kName};
  expired.notBefore = std::chrono::hours(-48);
  expired.notAfter = std::chrono::hours(-24);
  int n = 0;
  for (const auto& [what, certReq] :
       {Case{"other name", otherName}, Case{"self-signed", selfSigned}, Case{"expired", expired}}) {
    SCOPED_TRACE(what);
    auto server = startServer(gPki->Leaf("bad" + std::to_string(n++), certReq));
    RealityConfig cfg = configFor(*server);
    RAND_bytes(cfg.PublicKey.data(), 32);
    auto conn = reality(*server, "chrome", cfg);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Text(), "REALITY authentication failed");
    EXPECT_TRUE(conn.error().HasKind(runtime::ErrorKind::Certificate)) << conn.error().Text();
    EXPECT_TRUE(server->WaitTlsFailures(1, 5s));
    EXPECT_TRUE(server->FallbackRequests().empty());
  }
}

// With DISABLE_SYSTEM_CA the trust pool has no roots, so the certificate
// that the platform's own store accepts must be refused all the same.
TEST(RealityTrustPool, UnauthenticatedPathChecksAgainstTheTrustPool) {
  if (!gDisableSystemCa) GTEST_SKIP() << "runs with --disable-system-ca only";
  ASSERT_TRUE(ca::DisableSystemCa());
  auto files = ordinaryCert();
  auto server = startServer(files);

  // The platform's store does trust the certificate...
  auto sys = stdtls::CertPool::System();
  ASSERT_TRUE(sys);
  std::ifstream in(files.cert);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto chain = stdtls::ParsePEMCertificates(pem);
  ASSERT_TRUE(chain && !chain->empty());
  stdtls::VerifyOptions opts;
  opts.roots = *sys;
  opts.dnsName = kName;
  EXPECT_FALSE(stdtls::Verify(chain->front(), opts));
  // ...and the trust pool does not.
  opts.roots = ca::GetCertPool();
  EXPECT_TRUE(stdtls::Verify(chain->front(), opts));

  RealityConfig cfg = configFor(*server);
  RAND_bytes(cfg.PublicKey.data(), 32);
  auto conn = reality(*server, "chrome", cfg);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Text(), "REALITY authentication failed");
  EXPECT_TRUE(conn.error().HasKind(runtime::ErrorKind::Certificate)) << conn.error().Text();
  EXPECT_TRUE(server->WaitTlsFailures(1, 5s));
  EXPECT_TRUE(server->FallbackRequests().empty());
}

}  // namespace
}  // namespace zantor::component::tls

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--disable-system-ca") == 0) zantor::component::tls::gDisableSystemCa = true;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  // Before anything reads the trust switches or builds the pool.
  static peers::ScratchDir dir;
  static peers::TestPKI pki(dir.Path());
  zantor::component::tls::gPki = &pki;
  ::setenv("SSL_CERT_FILE", pki.CACert().c_str(), 1);
  ::mkdir(dir.File("no-certs").c_str(), 0700);
  ::setenv("SSL_CERT_DIR", dir.File("no-certs").c_str(), 1);
  if (zantor::component::tls::gDisableSystemCa) ::setenv("DISABLE_SYSTEM_CA", "true", 1);
  return RUN_ALL_TESTS();
}
