// End-to-end proof of the ShadowsocksR adapter with the plain obfuscation
// and the origin protocol: the binary fetches through ss-server with the
// stream ciphers, to http and https origins by IP and by host name, and a
// DNS question goes through the server's UDP relay. Everything listens on
// 127.0.0.1, on free ports.
#include <gtest/gtest.h>

#include <csignal>

#include "adapter/parser.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/net/udp.h"
#include "proxy_peers.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gDns;

const char* const kCiphers[] = {"aes-256-cfb", "chacha20-ietf", "rc4-md5"};

struct Peers {
  pp::ScratchDir dir;
  pp::Pki pki;
  uint16_t originHttp = 0, originHttps = 0, dns = 0;
  std::map<std::string, uint16_t> ss;  // cipher -> ss-server port
  std::vector<pp::DaemonPtr> daemons;
  std::string failure;

  void start(const std::string& name, std::vector<std::string> argv, uint16_t port, bool udp = false) {
    if (!failure.empty()) return;
    std::string prog = argv[0].starts_with("/") ? argv[0] : pp::FindProgram(argv[0]);
    if (prog.empty()) {
      failure = "program " + argv[0] + " not found (install its Debian package)";
      return;
    }
    argv[0] = prog;
    daemons.push_back(std::make_unique<pp::Daemon>(argv, dir.File(name + ".log")));
    if (!(udp ? pp::WaitUdp(port) : pp::WaitTcp(port))) failure = name + " did not start: " + daemons.back()->Log();
  }

  void Start() {
    pki = pp::MakePki(dir);
    originHttp = pp::FreePort();
    originHttps = pp::FreePort();
    start("origin",
          {"/usr/bin/python3", gOrigin, std::to_string(originHttp), std::to_string(originHttps), pki.cert,
           pki.key},
          originHttps);
    dns = pp::FreePort(true);
    start("dns", {"/usr/bin/python3", gDns, std::to_string(dns)}, dns, true);
    for (const char* c : kCiphers) {
      uint16_t port = pp::FreePort();
      ss[c] = port;
      start(std::string("ss-") + c,
            {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "ssrpass", "-m", c, "-u"}, port);
    }
  }
};

Peers* gPeers = nullptr;

class SsrTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gPeers = new Peers();
    gPeers->Start();
  }
  static void TearDownTestSuite() {
    delete gPeers;
    gPeers = nullptr;
  }
  void SetUp() override {
    zantor::log::SetOutput(nullptr);
    ASSERT_TRUE(gPeers->failure.empty()) << gPeers->failure;
  }
  Peers& P() { return *gPeers; }

  pp::RunResult fetch(const std::string& url, const std::string& proxy, int timeoutMs = 10000) {
    std::string req = "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":" +
                      std::to_string(timeoutMs) + ",\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
  }
};

std::string ssrProxy(uint16_t port, const std::string& cipher, const std::string& password = "ssrpass",
                     const std::string& extra = "") {
  return "{\"type\":\"ssr\",\"name\":\"r\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         ",\"cipher\":\"" + cipher + "\",\"password\":\"" + password +
         "\",\"obfs\":\"plain\",\"protocol\":\"origin\"" + extra + "}";
}

TEST_F(SsrTest, FetchesThroughSsServer) {
  for (const auto& [cipher, port] : P().ss) {
    std::string proxy = ssrProxy(port, cipher);
    for (const auto& [scheme, oport] : {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      for (const char* host : {"127.0.0.1", "localhost"}) {
        std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(oport) + "/ssr-" + cipher;
        auto r = fetch(url, proxy);
        EXPECT_EQ(r.exitCode, 0) << cipher << " " << url;
        EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << cipher << " " << url << ": " << r.out;
        EXPECT_NE(r.out.find(std::string("/ssr-") + cipher), std::string::npos) << url << ": " << r.out;
      }
    }
  }
}

TEST_F(SsrTest, WrongPasswordIsANetworkFailure) {
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x",
                 ssrProxy(P().ss["aes-256-cfb"], "aes-256-cfb", "wrong"), 2000);
  EXPECT_NE(r.out.find("\"code\":\"NETWORK\""), std::string::npos) << r.out;
}

TEST_F(SsrTest, DnsThroughTheUdpRelay) {
  for (const auto& [cipher, port] : P().ss) {
    auto v = json::ReadValue(ssrProxy(port, cipher, "ssrpass", ",\"udp\":true"));
    ASSERT_TRUE(v.ok());
    auto proxy = zantor::adapter::ParseProxy(*v->AsMap());
    ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
    Metadata m;
    m.NetWork = zantor::constant::NetWork::UDP;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = P().dns;
    auto pc = (*proxy)->ListenPacketContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    const uint8_t query[] = {0x12, 0x34, 1,   0,   0,   1, 0,   0,   0,   0,   0, 0, 7, 'e', 'x',
                             'a',  'm',  'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0,   1};
    auto target = net::Addr::Udp({net::IP::V4(127, 0, 0, 1), P().dns});
    auto w = (*pc)->WriteTo(query, target);
    ASSERT_FALSE(w.err) << w.err.Text();
    (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(5s));
    uint8_t buf[2048];
    auto r = (*pc)->ReadFrom(buf);
    ASSERT_FALSE(r.err) << cipher << ": " << r.err.Text();
    EXPECT_EQ(r.addr.String(), target.String());
    ASSERT_GE(r.n, 16u);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(net::IP::FromBytes(std::span<const uint8_t>(buf + r.n - 4, 4)).String(), "192.0.2.10");
    (*pc)->Close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--fetch=")) gFetch = a.substr(8);
    if (a.starts_with("--origin=")) gOrigin = a.substr(9);
    if (a.starts_with("--dns=")) gDns = a.substr(6);
  }
  return RUN_ALL_TESTS();
}
