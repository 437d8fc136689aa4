// End-to-end proof of the Mieru adapter over TCP: the binary fetches through
// the Go peer of tests/peers/mierupeer in server mode (written from the
// protocol description, not from our code) to the HTTP and HTTPS origin, by
// IP and by name, in every handshake mode, over a port range, with a
// traffic pattern that turns on low-entropy payloads and TCP fragmentation,
// and against peers whose clocks run off by 55, 120 and 240 s.
#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "interop.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gPeer;

struct Peers {
  pp::ScratchDir dir;
  pp::Pki pki;
  uint16_t originHttp = 0, originHttps = 0;
  std::map<std::string, uint16_t> port;
  std::vector<pp::DaemonPtr> daemons;
  std::string failure;

  void start(const std::string& name, std::vector<std::string> argv, uint16_t p) {
    if (!failure.empty()) return;
    daemons.push_back(std::make_unique<pp::Daemon>(argv, dir.File(name + ".log")));
    if (!pp::WaitTcp(p)) failure = name + " did not start: " + daemons.back()->Log();
  }

  void peer(const std::string& name, std::vector<std::string> args, uint16_t p = 0) {
    if (p == 0) p = pp::FreePort();
    port[name] = p;
    args.insert(args.begin(), {gPeer, "serve", "-listen", "127.0.0.1:" + std::to_string(p), "-users", "alice:s3cret"});
    start(name, args, p);
  }

  void Start() {
    pki = pp::MakePki(dir);
    originHttp = pp::FreePort();
    originHttps = pp::FreePort();
    start("origin",
          {"/usr/bin/python3", gOrigin, std::to_string(originHttp), std::to_string(originHttps), pki.cert, pki.key},
          originHttps);
    peer("plain", {});
    peer("ahead55", {"-clock-offset", "55000"});
    peer("behind55", {"-clock-offset", "-55000"});
    peer("ahead120", {"-clock-offset", "120000"});
    peer("ahead240", {"-clock-offset", "240000"});
    peer("refuses", {"-reply", "2"});
    peer("slow", {"-slow-ms", "3000"});
  }
};

Peers* gPeers = nullptr;

class MieruFetch : public peers::PeersTest<Peers, &gPeers> {
 protected:
  pp::RunResult fetch(const std::string& url, const std::string& proxy, int timeoutMs = 10000) {
    std::string req = "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":" +
                      std::to_string(timeoutMs) + ",\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 60s);
  }
  std::string proxy(const std::string& name, const std::string& extra = "") {
    return R"({"type":"mieru","name":"m","server":"127.0.0.1","port":)" + std::to_string(P().port[name]) +
           R"(,"transport":"TCP","username":"alice","password":"s3cret")" + extra + "}";
  }
  void fetchAll(const std::string& name, const std::string& proxyText) {
    for (const auto& [scheme, port] : {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      for (const char* host : {"127.0.0.1", "localhost"}) {
        std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/" + name;
        auto r = fetch(url, proxyText);
        EXPECT_EQ(r.exitCode, 0) << name << " " << url;
        EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << name << " " << url << ": " << r.out;
        EXPECT_NE(r.out.find("/" + name), std::string::npos) << name << " " << url << ": " << r.out;
      }
    }
  }
};

TEST_F(MieruFetch, HandshakeModesPatternsAndPortRange) {
  const std::string plainPort = std::to_string(P().port["plain"]);
  struct Case {
    const char* name;
    std::string proxy;
  } cases[] = {
      {"default", proxy("plain")},
      {"standard", proxy("plain", R"(,"handshake-mode":"HANDSHAKE_STANDARD")")},
      {"nowait", proxy("plain", R"(,"handshake-mode":"HANDSHAKE_NO_WAIT")")},
      {"multiplexing-off", proxy("plain", R"(,"multiplexing":"MULTIPLEXING_OFF")")},
      // Low-entropy payloads (mode 32, rotation 3) and fragmented session
      // segments.
      {"low-entropy", proxy("plain", R"(,"traffic-pattern":"GgIIATIECAEQAw==")")},
      {"port-range",
       R"({"type":"mieru","name":"m","server":"127.0.0.1","port-range":")" + plainPort + "-" + plainPort +
           R"(","transport":"TCP","username":"alice","password":"s3cret"})"},
  };
  for (const auto& c : cases) fetchAll(c.name, c.proxy);
}

TEST_F(MieruFetch, BigBodyBothWays) {
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/big?n=3000000", proxy("plain"), 30000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out.substr(0, 300);
}

// Keys follow two-minute epochs and the server tries the three around its
// own time, but every segment's minute stamp must lie within one minute of
// the receiver's clock: a peer 55 s off is served (its key epoch may be the
// neighbouring one), peers 120 s and 240 s off refuse the segments.
TEST_F(MieruFetch, ClockSkew) {
  fetchAll("ahead55", proxy("ahead55"));
  fetchAll("behind55", proxy("behind55"));
  for (const char* name : {"ahead120", "ahead240"}) {
    auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/skew", proxy(name), 5000);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << name << ": " << r.out;
  }
}

TEST_F(MieruFetch, ServerErrorAndSlowOrigin) {
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/refused", proxy("refuses"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
  fetchAll("slow", proxy("slow"));
}

// The session stream (and the early connection of HANDSHAKE_NO_WAIT) in the
// contract suite: a session through the Go peer to a local listener,
// against the accepted connection.
struct ContractPeers {
  pp::ScratchDir dir;
  pp::DaemonPtr peer;
  uint16_t port = 0;
  std::shared_ptr<net::TcpListener> target;
  std::string failure;
  ContractPeers() {
    port = pp::FreePort();
    peer = std::make_unique<pp::Daemon>(
        std::vector<std::string>{gPeer, "serve", "-listen", "127.0.0.1:" + std::to_string(port), "-users", "bob:pw"},
        dir.File("peer.log"));
    if (!pp::WaitTcp(port)) failure = "peer did not start: " + peer->Log();
    auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!ln) failure = "contract target: " + ln.error().Text();
    else target = *ln;
  }
  ~ContractPeers() {
    if (target) target->Close();
  }
};

ContractPeers& contractPeers() {
  static ContractPeers peers;
  return peers;
}

zantor::runtime::Result<net::nettest::ConnPair> mieruPair(const std::string& extra) {
  ContractPeers& peers = contractPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  auto v = zantor::platform::json::ReadValue(R"({"type":"mieru","name":"c","server":"127.0.0.1","port":)" +
                                             std::to_string(peers.port) +
                                             R"(,"transport":"TCP","username":"bob","password":"pw")" + extra + "}");
  if (!v) return zantor::runtime::Error::New("proxy map");
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  if (!p) return p.error();
  zantor::constant::Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = peers.target->Addr().port;
  auto a = (*p)->DialContext(zantor::runtime::Background(), m);
  if (!a) return a.error();
  // The early connection sends its request with the first write.
  if (auto w = (*a)->Write({}); w.err) return w.err;
  auto b = peers.target->Accept();
  if (!b) return b.error();
  return net::nettest::ConnPair{*a, *b, *p};
}

zantor::runtime::Result<net::nettest::ConnPair> mieruSessionPair() {
  return mieruPair("");
}
zantor::runtime::Result<net::nettest::ConnPair> mieruEarlyConnPair() {
  return mieruPair(R"(,"handshake-mode":"HANDSHAKE_NO_WAIT")");
}

ZANTOR_CONN_CONTRACT(MieruSession, mieruSessionPair);
ZANTOR_CONN_CONTRACT(MieruEarlyConn, mieruEarlyConnPair);

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}, {"--peer=", &gPeer}});
}
