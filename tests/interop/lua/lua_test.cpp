// End-to-end proof of the Lua backend adapter: the binary fetches through
// the lightsword test server (tests/peers/lightsword_server.py, written
// from the protocol's tables on python3-cryptography) with AES-CFB and
// AES-OFB keys of each size, to the origin by name and by IPv4, and with
// the tls option through stunnel4 in front of the server. The server's
// fault modes (a reply in pieces, data in the reply's segment, a refusal,
// silence, a flood) go through the adapter itself. Everything listens on
// 127.0.0.1, on free ports.
#include <gtest/gtest.h>

#include <chrono>

#include "adapter/parser.h"
#include "inprocess.h"
#include "interop.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/scripted_peer.h"
#include "proxy_peers.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
namespace nettest = zantor::platform::net::nettest;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gServer;

const char* const kPassword = "lua-test-pw";

struct Server {
  std::string method, mode;
  std::string password = kPassword;
  uint16_t port = 0;
};

struct Peers : pp::SuitePeers {
  std::vector<Server> servers = {
      {"aes-256-cfb", "normal"},  {"aes-128-cfb", "normal"}, {"aes-192-ofb", "normal"},
      {"aes-128-ofb", "normal"},  {"aes-256-cfb", "pieces"}, {"aes-256-cfb", "withdata"},
      {"aes-256-cfb", "reject"},  {"aes-256-cfb", "silent"}, {"aes-256-cfb", "flood"},
      {"aes-256-cfb", "normal", "abc"},
  };
  uint16_t tlsPort = 0;

  void Start() {
    StartOrigin(gOrigin);
    for (Server& s : servers) {
      s.port = pp::FreePort();
      start("lightsword-" + s.method + "-" + s.mode + "-" + s.password,
            {"/usr/bin/python3", gServer, std::to_string(s.port), s.method, s.password, s.mode}, s.port);
    }
    tlsPort = pp::FreePort();
    std::string conf = dir.Write("stunnel.conf", "foreground = yes\npid =\n[lightsword]\naccept = 127.0.0.1:" +
                                                     std::to_string(tlsPort) + "\nconnect = 127.0.0.1:" +
                                                     std::to_string(servers[0].port) + "\ncert = " + pki.cert +
                                                     "\nkey = " + pki.key + "\n");
    start("stunnel", {"stunnel4", conf}, tlsPort);
  }

  uint16_t port(const std::string& method, const std::string& mode, const std::string& password = kPassword) {
    for (const Server& s : servers)
      if (s.method == method && s.mode == mode && s.password == password) return s.port;
    return 0;
  }
};

Peers* gPeers = nullptr;

class LuaTest : public peers::PeersTest<Peers, &gPeers> {
 protected:
  pp::RunResult fetch(const std::string& url, const std::string& proxy, int timeoutMs = 10000) {
    std::string req = "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":" +
                      std::to_string(timeoutMs) + ",\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 60s);
  }

  static std::string proxyMap(uint16_t port, const std::string& extra = "", const std::string& password = kPassword) {
    return R"({"type":"lua","name":"l","server":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"password":")" + password + "\"" + extra + "}";
  }

  zantor::constant::ProxyPtr parse(const std::string& text) {
    return peers::ParseOrFail(text);
  }

  static Metadata to(uint16_t port) {
    Metadata m;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = port;
    return m;
  }
};

// Each cipher family and key size, to the origin by name and by address,
// over http and https (TLS to the origin inside the tunnel).
TEST_F(LuaTest, FetchesWithEveryCipher) {
  for (const char* method : {"aes-256-cfb", "aes-128-cfb", "aes-192-ofb", "aes-128-ofb"}) {
    std::string cipher = std::string(method) == "aes-256-cfb" ? "" : std::string(R"(,"cipher":")") + method + "\"";
    std::string proxy = proxyMap(P().port(method, "normal"), cipher);
    for (const auto& [scheme, oport] : {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      for (const char* host : {"127.0.0.1", "localhost"}) {
        std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(oport) + "/lua-" + method;
        auto r = fetch(url, proxy);
        EXPECT_EQ(r.exitCode, 0) << url;
        EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << method << " " << url << ": " << r.out;
        EXPECT_NE(r.out.find(std::string("/lua-") + method), std::string::npos) << url << ": " << r.out;
      }
    }
  }
}

// A 3-byte password is repeated to fill the key, a body crosses many
// script calls each way, and a reply in pieces is waited for.
TEST_F(LuaTest, ShortPasswordLargeBodiesAndAPiecewiseReply) {
  std::string proxy = proxyMap(P().port("aes-256-cfb", "normal", "abc"), "", "abc");
  auto down = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/big?n=300000", proxy);
  EXPECT_NE(down.out.find(std::string(300000, 'x')), std::string::npos) << down.out.substr(0, 300);
  std::string req = "{\"url\":\"https://localhost:" + std::to_string(P().originHttps) +
                    "/up\",\"method\":\"POST\",\"body\":\"" + std::string(150000, 'u') +
                    "\",\"timeoutMs\":10000,\"proxy\":" + proxy + "}";
  auto up = pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 60s);
  EXPECT_NE(up.out.find("\\\"received\\\": 150000"), std::string::npos) << up.out.substr(0, 300);

  auto r = fetch("http://localhost:" + std::to_string(P().originHttp) + "/pieces",
                 proxyMap(P().port("aes-256-cfb", "pieces")));
  EXPECT_NE(r.out.find("/pieces"), std::string::npos) << r.out;
}

TEST_F(LuaTest, FetchesOverTls) {
  std::string proxy = proxyMap(P().tlsPort, R"(,"tls":true,"servername":"localhost")");
  auto r = fetch("http://localhost:" + std::to_string(P().originHttp) + "/over-tls", proxy);
  EXPECT_NE(r.out.find("/over-tls"), std::string::npos) << r.out;
  // servername empty: the server's own name, here an address the leaf names.
  auto byAddr = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/tls-by-addr",
                      proxyMap(P().tlsPort, R"(,"tls":true)"));
  EXPECT_NE(byAddr.out.find("/tls-by-addr"), std::string::npos) << byAddr.out;
  // A name the certificate does not hold fails the TLS step.
  auto p = parse(proxyMap(P().tlsPort, R"(,"tls":true,"servername":"other.test")"));
  ASSERT_TRUE(p);
  Metadata m = to(P().originHttp);
  auto c = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text().rfind("Lua TLS handshake: ", 0), 0u) << c.error().Text();
}

// Data the target sends first arrives in the reply's own segment and is
// the first thing read.
TEST_F(LuaTest, DataInTheReplysSegment) {
  nettest::ScriptedPeer banner({{nettest::Send("220 banner first\r\n"), nettest::Hang()}});
  auto p = parse(proxyMap(P().port("aes-256-cfb", "withdata")));
  ASSERT_TRUE(p);
  Metadata m = to(banner.Addr().port);
  auto c = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::vector<uint8_t> got(18);
  (*c)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  ASSERT_FALSE(zantor::runtime::ReadFull(**c, got).err);
  EXPECT_EQ(std::string(got.begin(), got.end()), "220 banner first\r\n");
  (*c)->Close();
}

TEST_F(LuaTest, ServerFaults) {
  Metadata m = to(P().originHttp);
  auto rejected = parse(proxyMap(P().port("aes-256-cfb", "reject")))->DialContext(zantor::runtime::Background(), m);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().Text(), "Lua backend rejected handshake");

  // The carried script judges a reply by its first few hundred bytes, so
  // a flood is refused as a reply long before the host's 64 KiB limit.
  auto flooded = parse(proxyMap(P().port("aes-256-cfb", "flood")))->DialContext(zantor::runtime::Background(), m);
  ASSERT_FALSE(flooded.ok());
  EXPECT_EQ(flooded.error().Text(), "Lua backend rejected handshake");

  // A silent server: the dial's 5-second budget ends it.
  auto start = std::chrono::steady_clock::now();
  auto silent = parse(proxyMap(P().port("aes-256-cfb", "silent")))->DialContext(zantor::runtime::Background(), m);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(zantor::runtime::Is(silent.error(), zantor::runtime::ErrContextDeadlineExceeded))
      << silent.error().Text();
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 15s);

  // The same through the binary: a failure answer, not a hang.
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/silent",
                 proxyMap(P().port("aes-256-cfb", "silent")), 30000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
  EXPECT_LT(r.wall, 20s);
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}, {"--server=", &gServer}});
}
