// The DNS-over-HTTPS client against real servers: unbound's https-port
// (HTTP/2 only) and dnsdist's DoH listener in front of unbound (HTTP/1.1
// and HTTP/2), with a throwaway CA that the trust store is pointed at, and a
// second dnsdist listener whose certificate names another host.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "dns/doh.h"
#include "dns/resolver.h"
#include "dns/util.h"
#include "peers.h"
#include "platform/tls/x509.h"
#include "runtime/context.h"

namespace zantor::dns {
namespace {

namespace dm = platform::dnsmsg;

// Builds a chain that the tests share: clients ask unbound directly over HTTP/2, or ask dnsdist,
// which passes the question on to unbound's plain DNS port. Both ways end at the same zone data,
// so the expected addresses are the same whichever server is asked. The certificates come first,
// then unbound, then dnsdist in front of it.
class Peers : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = std::make_unique<peers::ScratchDir>();
    // The key and certificate files go into the scratch directory, so that has to exist first.
    pki = std::make_unique<peers::TestPKI>(dir->Path());
    peers::LeafRequest good;
    good.commonName = "localhost";
    good.dnsNames = {"localhost"};
    good.ipAddresses = {"127.0.0.1"};
    auto server = pki->Leaf("server", good);
    peers::LeafRequest wrong;
    wrong.commonName = "wrong.test";
    wrong.dnsNames = {"wrong.test"};
    auto wrongName = pki->Leaf("wrongname", wrong);
    // The system trust store is read once, at the first TLS configuration.
    setenv("SSL_CERT_FILE", pki->CACert().c_str(), 1);

    // The first port speaks plain DNS and is dnsdist's backend; the second speaks HTTPS, because
    // https-port names it.
    unboundPort = peers::FreePort();
    unboundDoH = peers::FreePort();
    const std::string& d = dir->Path();
    // The endpoint path is the one dohURL builds. Everything outside example.test is refused, so
    // no question leaves the machine.
    dir->Write("unbound.conf", "server:\n  interface: 127.0.0.1@" + std::to_string(unboundPort) +
                                   "\n  interface: 127.0.0.1@" + std::to_string(unboundDoH) +
                                   "\n  https-port: " + std::to_string(unboundDoH) +
                                   "\n  tls-service-key: \"" + server.key + "\"\n  tls-service-pem: \"" +
                                   server.cert +
                                   "\"\n  http-endpoint: \"/dns-query\"\n"
                                   "  username: \"\"\n  chroot: \"\"\n  directory: \"" +
                                   d + "\"\n  pidfile: \"" + d +
                                   "/unbound.pid\"\n"
                                   "  use-syslog: no\n  verbosity: 1\n  do-ip6: no\n"
                                   "  module-config: \"iterator\"\n"
                                   "  access-control: 127.0.0.0/8 allow\n"
                                   "  outgoing-interface: 127.0.0.1\n"
                                   "  local-zone: \".\" refuse\n"
                                   "  local-zone: \"example.test.\" static\n"
                                   "  local-data: \"example.test. 60 IN A 192.0.2.10\"\n"
                                   "  local-data: \"example.test. 60 IN AAAA 2001:db8::10\"\n"
                                   "remote-control:\n  control-enable: no\n");
    startUnbound();

    dnsdistDoH = peers::FreePort();
    dnsdistWrong = peers::FreePort();
    // dnsdist also opens a plain DNS listener, by default on port 53. A free port avoids a clash
    // with a resolver of the host; no test uses it, so it is not kept.
    uint16_t local = peers::FreePort();
    // Without an empty security-poll suffix dnsdist asks the outside world.
    // The backend is forced up: its health checks would otherwise mark it
    // down while a test restarts unbound, and dnsdist would refuse (403)
    // every question of the tests that follow until a later check.
    dir->Write("dnsdist.conf",
               "setSecurityPollSuffix(\"\")\nsetLocal(\"127.0.0.1:" + std::to_string(local) +
                   "\")\nnewServer({address=\"127.0.0.1:" + std::to_string(unboundPort) +
                   "\"}):setUp()\naddDOHLocal(\"127.0.0.1:" + std::to_string(dnsdistDoH) + "\", \"" +
                   server.cert + "\", \"" + server.key +
                   "\", \"/dns-query\")\naddDOHLocal(\"127.0.0.1:" + std::to_string(dnsdistWrong) + "\", \"" +
                   wrongName.cert + "\", \"" + wrongName.key + "\", \"/dns-query\")\n");
    std::string dnsdist = peers::FindProgram("dnsdist");
    ASSERT_FALSE(dnsdist.empty()) << "dnsdist is not installed (apt-get install dnsdist)";
    // In supervised mode dnsdist stays in the foreground, so the process held here is the server
    // itself.
    dnsdistProc = std::make_unique<peers::Daemon>(
        std::vector<std::string>{dnsdist, "--supervised", "--disable-syslog", "-C", d + "/dnsdist.conf"},
        d + "/dnsdist.log");
    // Each listener has its own port and certificate, so both are waited for.
    ASSERT_TRUE(peers::WaitTcp(dnsdistDoH) && peers::WaitTcp(dnsdistWrong)) << "dnsdist did not start";
  }

  // Used by SetUp and again by a test that restarts the server. The ports stay the same, so
  // dnsdist, which keeps running, still has the right backend address, and so do clients made
  // earlier.
  void startUnbound() {
    std::string unbound = peers::FindProgram("unbound");
    ASSERT_FALSE(unbound.empty()) << "unbound is not installed";
    // Stops the old process first: its ports must be free before the new one binds them.
    unboundProc.reset();
    unboundProc = std::make_unique<peers::Daemon>(
        std::vector<std::string>{unbound, "-d", "-c", dir->Path() + "/unbound.conf"},
        dir->Path() + "/unbound.log");
    ASSERT_TRUE(peers::WaitTcp(unboundDoH)) << "unbound did not start";
  }

  // Takes things down in reverse: the front before its backend, and the directory last, because
  // the certificates, configurations and logs lie in it.
  void TearDown() override {
    dnsdistProc.reset();
    unboundProc.reset();
    pki.reset();
    dir.reset();
  }

  std::unique_ptr<peers::ScratchDir> dir;
  std::unique_ptr<peers::TestPKI> pki;
  std::unique_ptr<peers::Daemon> unboundProc, dnsdistProc;
  uint16_t unboundPort = 0, unboundDoH = 0, dnsdistDoH = 0, dnsdistWrong = 0;
};

// Set in main before the tests run; its ports are filled in by SetUp and read zero before that.
Peers* env = nullptr;

std::string dohURL(uint16_t port, const std::string& host = "127.0.0.1") {
  return "https://" + host + ":" + std::to_string(port) + "/dns-query";
}

// The id is set openly so that a test can check that the reply carries the same one.
Msg query(const std::string& name, uint16_t type, uint16_t id = 4660) {
  Msg q;
  q.SetQuestion(name, type);
  q.hdr.id = id;
  return q;
}

// A client offering the given versions. The URLs name 127.0.0.1: the
// client's dialer has no resolver here.
std::shared_ptr<dnsOverHTTPS> client(const std::string& url,
                                     std::vector<HTTPVersion> versions = {"http/1.1", "h2"},
                                     bool skipVerify = false) {
  // Each call makes a new client, so its counters of dials and builds start from zero and belong
  // to the calling test alone.
  auto u = platform::url::Parse(url);
  return std::make_shared<dnsOverHTTPS>(u, url, std::move(versions),
                                        tunnel::NewDNSDialer(nullptr, nullptr, ""), skipVerify);
}

TEST(DoHInterop, ServersAnswerOverTheProtocolTheyChoose) {
  struct Case {
    const char* name;
    uint16_t port;
    std::vector<HTTPVersion> versions;
    // Expected number of HTTP/2 connections: 1 where h2 is agreed on, 0 where only HTTP/1.1 is
    // offered.
    size_t wantHTTP2;
  } cases[] = {
      {"unbound, HTTP/2", env->unboundDoH, {"http/1.1", "h2"}, 1},
      // HTTP/3 is offered but this build has none: HTTP/2 serves.
      {"unbound, HTTP/3 preferred", env->unboundDoH, {"http/1.1", "h2", "h3"}, 1},
      {"dnsdist, HTTP/2", env->dnsdistDoH, {"http/1.1", "h2"}, 1},
      {"dnsdist, HTTP/1.1", env->dnsdistDoH, {"http/1.1"}, 0},
  };
  for (const auto& tc : cases) {
    auto c = client(dohURL(tc.port, "127.0.0.1"), tc.versions);
    for (int i = 0; i < 4; ++i) {
      // Types alternate and ids count up, so an answer to the wrong question shows. For i = 1 the
      // question is AAAA with id 4661, and the reply must bring 2001:db8::10 under that id.
      Msg q = query("example.test.", i % 2 ? dm::TypeAAAA : dm::TypeA, uint16_t(4660 + i));
      auto r = c->ExchangeContext(runtime::Background(), q);
      ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error().Text();
      EXPECT_EQ(r->hdr.id, 4660 + i) << tc.name;
      auto ips = msgToIP(*r);
      ASSERT_EQ(ips.size(), 1u) << tc.name;
      EXPECT_EQ(ips[0].String(), i % 2 ? "2001:db8::10" : "192.0.2.10") << tc.name;
    }
    // Read after all four questions, so a second connection opened by any of them would show in
    // the count.
    auto stats = c->CurrentTransport()->GetStats();
    EXPECT_EQ(stats.dials, 1u) << tc.name << ": one kept connection serves every question";
    EXPECT_EQ(stats.http2, tc.wantHTTP2) << tc.name;
    // The transport was built once too: asking for HTTP/3 as well did not cause a rebuild.
    EXPECT_EQ(c->Builds(), 1u) << tc.name;
  }
}

TEST(DoHInterop, ParallelQuestionsShareOneHTTP2Connection) {
  auto c = client(dohURL(env->unboundDoH, "127.0.0.1"));
  // The first question opens the connection; then all ride on it.
  ASSERT_TRUE(c->ExchangeContext(runtime::Background(), query("example.test.", dm::TypeA)).ok());
  std::vector<std::thread> askers;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value, since the loop changes it while threads run. Each thread
    // uses it as its id, 0 to 15, and counts a success only if that id comes back, so replies
    // swapped between streams on the shared connection would be noticed.
    askers.emplace_back([&, i] {
      auto r = c->ExchangeContext(runtime::Background(), query("example.test.", dm::TypeA, uint16_t(i)));
      if (r.ok() && r->hdr.id == i && msgToIP(*r).size() == 1) ++good;
    });
  }
  // All threads must end before the counters are read, and before c and good go out of scope.
  for (auto& t : askers) t.join();
  EXPECT_EQ(good.load(), 16);
  // Still the one dial of the first question: sixteen more opened nothing new.
  EXPECT_EQ(c->CurrentTransport()->GetStats().dials, 1u);
}

TEST(DoHInterop, ServerRestartIsSurvivedOnAFreshConnection) {
  auto c = client(dohURL(env->unboundDoH));
  ASSERT_TRUE(c->ExchangeContext(runtime::Background(), query("example.test.", dm::TypeA)).ok());
  // The kept HTTP/2 connection dies with the server; the next question
  // goes out on a new one.
  env->startUnbound();
  auto r = c->ExchangeContext(runtime::Background(), query("example.test.", dm::TypeA));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(msgToIP(*r).size(), 1u);
  // Asks for the transport after the second answer, so this describes the one in use after the
  // restart, which again speaks HTTP/2.
  EXPECT_EQ(c->CurrentTransport()->GetStats().http2, 1u);
}

TEST(DoHInterop, WrongCertificateIsATypedCertificateError) {
  auto c = client(dohURL(env->dnsdistWrong));
  auto r = c->ExchangeContext(runtime::Background(), query("example.test.", dm::TypeA));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().HasKind(runtime::ErrorKind::Certificate)) << r.error().Text();
  // The certificate error lies under the "requesting ..." text that wraps it; this looks for it by
  // type and gives null if there is none.
  auto* ce = runtime::As<platform::tls::CertificateError>(r.error());
  ASSERT_NE(ce, nullptr) << r.error().Text();
  EXPECT_EQ(ce->reason, platform::tls::CertReason::HostnameMismatch) << r.error().Text();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // encoded question after "?dns=" is left out of the comparison.
  EXPECT_EQ(r.error().Text().rfind("requesting " + dohURL(env->dnsdistWrong) + "?dns=", 0), 0u)
      << r.error().Text();

  // (The certificate names wrong.test only, not 127.0.0.1.)
  // skip-cert-verify lets the same server answer.
  auto skip = newDoHClient(dohURL(env->dnsdistWrong, "127.0.0.1"), nullptr, false,
                           {{"skip-cert-verify", "true"}}, nullptr, "");
  // The answer comes through to unbound, which shows that the name on the certificate was the only
  // obstacle.
  auto ok = skip->ExchangeContext(runtime::Background(), query("example.test.", dm::TypeA));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
}

TEST(DoHInterop, ResolverOverHTTPS) {
  Config cfg;
  NameServer ns;
  ns.Net = "https";
  ns.Addr = dohURL(env->dnsdistDoH, "127.0.0.1");
  cfg.Main = {ns};
  // Goes through the resolver's own configuration instead of a client built by hand, so the
  // "https" entry has to lead to a working DoH client.
  auto r = NewResolver(cfg).Main;
  auto ips = r->LookupIPv4(runtime::Background(), "example.test");
  ASSERT_TRUE(ips.ok()) << ips.error().Text();
  EXPECT_EQ((*ips)[0].String(), "192.0.2.10");
}

}  // namespace
}  // namespace zantor::dns

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Registered before RUN_ALL_TESTS, which calls SetUp and TearDown around the tests. From
  // registration on googletest owns the object and deletes it.
  zantor::dns::env = new zantor::dns::Peers();
  ::testing::AddGlobalTestEnvironment(zantor::dns::env);
  return RUN_ALL_TESTS();
}
