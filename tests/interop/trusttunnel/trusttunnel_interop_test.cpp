// End-to-end proof of the TrustTunnel adapter. The HTTP/2 lane fetches
// through nghttpx (an HTTP/2 proxy) in front of tinyproxy with Basic
// authentication; what no packaged proxy knows (UDP frames, the health
// check, HTTP/3) runs against the Go server of tests/peers/ttpeer, whose
// HTTP/2 and HTTP/3 layers are Go's and quic-go's, not ours.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "adapter/outbound/trusttunnel.h"
#include "adapter/parser.h"
#include "dns_question.h"
#include "inprocess.h"
#include "interop.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "proxy_peers.h"
#include "runtime/clock.h"
#include "transport/trusttunnel/client.h"
#include "udp_echo.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
using zantor::runtime::Error;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gPeer;

struct Peers : pp::SuitePeers {
  uint16_t tinyproxy = 0, nghttpx = 0;
  std::map<std::string, uint16_t> port;

  void peer(const std::string& name, std::vector<std::string> extra = {}) {
    uint16_t p = pp::FreePort();
    port[name] = p;
    std::vector<std::string> argv{gPeer, "-listen", "127.0.0.1:" + std::to_string(p), "-cert", pki.chain,
                                  "-key", pki.key};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start("tt-" + name, argv, p);
  }

  void StartPeers() {
    for (const char* f : {"udp-short", "udp-beyond", "empty-200", "hang"}) peer(f, {"-fault", f});
    peer("main");
    peer("pool");
  }

  void Start() {
    StartOrigin(gOrigin);
    StartExampleDns();
    tinyproxy = pp::FreePort();
    dir.Write("tinyproxy.conf", "Port " + std::to_string(tinyproxy) +
                                    "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nLogLevel Info\nPidFile \"" +
                                    dir.File("tinyproxy.pid") + "\"\nBasicAuth user pass\nConnectPort " +
                                    std::to_string(originHttp) + "\nConnectPort " + std::to_string(originHttps) +
                                    "\n");
    start("tinyproxy", {"tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")}, tinyproxy);
    nghttpx = pp::FreePort();
    start("nghttpx",
          {"nghttpx", "--conf=/dev/null", "--http2-proxy", "-f127.0.0.1," + std::to_string(nghttpx),
           "-b127.0.0.1," + std::to_string(tinyproxy), "--no-ocsp", "--workers=1",
           "--errorlog-file=" + dir.File("nghttpx.err"), pki.key, pki.chain},
          nghttpx);
    StartPeers();
  }

  std::string log(const std::string& name) {
    for (auto& d : daemons) {
      std::string l = d->Log();
      if (l.find("listening on 127.0.0.1:" + std::to_string(port[name]) + "\n") != std::string::npos) return l;
    }
    return "";
  }
};

Peers* gPeers = nullptr;

std::string proxyMap(uint16_t port, const std::string& extra = "", const std::string& auth = "user:pass") {
  auto colon = auth.find(':');
  return R"({"type":"trusttunnel","name":"t","server":"127.0.0.1","sni":"localhost","port":)" +
         std::to_string(port) + R"(,"username":")" + auth.substr(0, colon) + R"(","password":")" +
         auth.substr(colon + 1) + "\"" + extra + "}";
}

constexpr auto count = peers::CountOf;

constexpr auto parse = peers::ParseSkippingVerify;

zantor::constant::Metadata tcpTo(uint16_t port) {
  zantor::constant::Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = port;
  return m;
}

zantor::runtime::Result<zantor::constant::ConnPtr> dialTo(const zantor::constant::ProxyPtr& p, uint16_t port) {
  auto m = tcpTo(port);
  return p->DialContext(zantor::runtime::Background(), m);
}

constexpr auto httpExchange = peers::HttpExchange;

constexpr auto udpSession = peers::UdpSessionSkippingVerify;

class TrustTunnelFetch : public peers::FetchPeersTest<Peers, &gPeers, &gFetch> {};

TEST_F(TrustTunnelFetch, ThroughNghttpxAndTinyproxy) {
  fetchBoth("via-nghttpx", proxyMap(P().nghttpx));
  fetchBoth("via-nghttpx-preset", proxyMap(P().nghttpx, R"(,"client-fingerprint":"chrome")"));
  // tinyproxy's answer to a wrong password comes back as the tunnel's error.
  auto p = parse(proxyMap(P().nghttpx, "", "user:bad"));
  ASSERT_TRUE(p) << p.error().Text();
  auto c = dialTo(*p, P().originHttp);
  ASSERT_TRUE(c) << c.error().Text();
  // Read before writing: nghttpx resets a refused stream that already
  // carries data, which would hide the status.
  uint8_t b[1];
  EXPECT_EQ((*c)->Read(b).err.Text(), "unexpected status code: 401");
  EXPECT_EQ((*c)->Write(b).err.Text(), "unexpected status code: 401");
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/", proxyMap(P().nghttpx, "", "user:bad"));
  EXPECT_NE(r.out.find("\"code\":\"NETWORK\""), std::string::npos) << r.out;
}

TEST_F(TrustTunnelFetch, ThroughTheTestServerOverHttp2AndHttp3) {
  fetchBoth("h2", proxyMap(P().port["main"]));
  fetchBoth("h3", proxyMap(P().port["main"], R"(,"quic":true,"congestion-controller":"bbr")"));
  std::string log = P().log("main");
  EXPECT_GE(count(log, "\"darwin zantor/1.10.0\""), 4u) << log;
  // A refused login.
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/", proxyMap(P().port["main"], "", "a:b"));
  EXPECT_NE(r.out.find("\"code\":\"NETWORK\""), std::string::npos) << r.out;
}

TEST_F(TrustTunnelFetch, DnsThroughUdp2OnBothLanes) {
  for (const std::string extra : {"", R"(,"quic":true)"}) {
    auto s = udpSession(proxyMap(P().port["main"], R"(,"udp":true)" + extra), P().dns);
    ASSERT_TRUE(s) << s.error().Text();
    SCOPED_TRACE(extra);
    ASSERT_NO_FATAL_FAILURE(peers::ExpectExampleTestAnswer(*s->second, P().dns, 10s));
    s->second->Close();
  }
  EXPECT_GE(count(P().log("main"), "app \"zantor\""), 2u) << P().log("main");
}

// The connections and tunnels of the server's log that came after offset.
std::pair<size_t, size_t> connectionsAndTunnels(const std::string& log, size_t offset) {
  static const std::regex line("connect 127\\.0\\.0\\.1:\\d+ (\\S+) ");
  std::set<std::string> remotes;
  size_t tunnels = 0;
  std::string rest = log.substr(std::min(offset, log.size()));
  for (std::sregex_iterator it(rest.begin(), rest.end(), line), end; it != end; ++it) {
    remotes.insert((*it)[1]);
    ++tunnels;
  }
  return {remotes.size(), tunnels};
}

TEST_F(TrustTunnelFetch, PoolGrowsByFiveTunnelsPerConnection) {
  for (const std::string extra : {"", R"(,"quic":true)"}) {
    size_t offset = P().log("pool").size();
    auto p = parse(proxyMap(P().port["pool"], extra));
    ASSERT_TRUE(p) << p.error().Text();
    std::vector<zantor::constant::ConnPtr> open;
    for (int i = 0; i < 20; ++i) {
      auto c = dialTo(*p, P().originHttp);
      ASSERT_TRUE(c) << c.error().Text();
      open.push_back(*c);
    }
    std::pair<size_t, size_t> seen;
    peers::WaitUntil(
        [&] {
          seen = connectionsAndTunnels(P().log("pool"), offset);
          return seen.second >= 20;
        },
        30s);
    // Five tunnels fill a client before the next is made: four clients,
    // each with its own connection.
    EXPECT_EQ(seen.second, 20u) << extra;
    EXPECT_EQ(seen.first, 4u) << extra << P().log("pool").substr(offset);
    for (auto& c : open) c->Close();
    (*p)->Close();
  }
}

TEST_F(TrustTunnelFetch, HealthCheckFollowsAQuietClient) {
  size_t offset = P().log("main").size();
  auto p = parse(proxyMap(P().port["main"], R"(,"health-check":true)"));
  ASSERT_TRUE(p) << p.error().Text();
  auto c = dialTo(*p, P().originHttp);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_NE(httpExchange(*c, "GET /quiet HTTP/1.0\r\n\r\n").find("/quiet"), std::string::npos);
  (*c)->Close();
  // Seven quiet seconds on the client's clock, then the check. The clock
  // stands still from here: only the move starts the check.
  zantor::runtime::ManualClock clock;
  clock.Advance(zantor::transport::trusttunnel::kHealthInterval);
  EXPECT_TRUE(peers::WaitUntil([&] { return P().log("main").find("connect _check ", offset) != std::string::npos; },
                               30s))
      << P().log("main").substr(offset);
  EXPECT_NE(P().log("main").find("\"darwin\"", offset), std::string::npos);
  (*p)->Close();
}

TEST_F(TrustTunnelFetch, HostileServersGiveClearErrors) {
  peers::UdpEcho echo;
  struct Case {
    const char* peer;
    std::string want;
  } udpCases[] = {
      {"udp-short", "invalid udp length: 35"},
      {"udp-beyond", "unexpected EOF"},
  };
  for (const auto& c : udpCases) {
    auto s = udpSession(proxyMap(P().port[c.peer], R"(,"udp":true)"), echo.Port());
    ASSERT_TRUE(s) << s.error().Text();
    auto to = net::Addr::Udp({net::IP::V4(127, 0, 0, 1), echo.Port()});
    ASSERT_FALSE(s->second->WriteTo(std::vector<uint8_t>(10, 1), to).err);
    s->second->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
    std::vector<uint8_t> buf(2048);
    auto r = s->second->ReadFrom(buf);
    EXPECT_EQ(r.err.Text(), c.want) << c.peer;
    // The tunnel is over: the next read fails too, at once.
    EXPECT_TRUE(s->second->ReadFrom(buf).err) << c.peer;
  }
  // A 200 whose body ends at once: the tunnel reads its end. Only read: a
  // write may meet the stream already ended by the server (and fail, as it
  // should), or come before the answer, as the machine's load decides.
  auto p = parse(proxyMap(P().port["empty-200"]));
  ASSERT_TRUE(p);
  auto c = dialTo(*p, P().originHttp);
  ASSERT_TRUE(c);
  (*c)->SetReadDeadline(zantor::runtime::DeadlineAfter(30s));
  uint8_t one[1];
  auto end = (*c)->Read(one);
  EXPECT_TRUE(zantor::runtime::Is(end.err, zantor::runtime::ErrEOF) && end.n == 0) << end.err.Text();
  // No answer at all: the wait for the head ends after five seconds (its
  // timer starts within the dial, so the clock starts before it).
  p = parse(proxyMap(P().port["hang"]));
  ASSERT_TRUE(p);
  auto start = std::chrono::steady_clock::now();
  c = dialTo(*p, P().originHttp);
  ASSERT_TRUE(c);
  std::string got = httpExchange(*c, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(got.find("no answer to CONNECT within 5s"), std::string::npos) << got;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
}

// The tunnels in the contract suites, against their own server.
Peers& contractPeers() {
  static Peers* peers = [] {
    auto* p = new Peers();
    p->pki = pp::MakePki(p->dir);
    p->peer("contract");
    return p;
  }();
  return *peers;
}

zantor::runtime::Result<net::nettest::ConnPair> streamPair(const std::string& extra) {
  Peers& peers = contractPeers();
  if (!peers.failure.empty()) return Error::New(peers.failure);
  auto p = parse(proxyMap(peers.port["contract"], extra));
  if (!p) return p.error();
  return peers::StreamPairThrough(*p);
}

zantor::runtime::Result<net::nettest::PacketPair> udpPair() {
  Peers& peers = contractPeers();
  if (!peers.failure.empty()) return Error::New(peers.failure);
  return peers::PacketPairSkippingVerify(proxyMap(peers.port["contract"], R"(,"udp":true)"));
}

ZANTOR_CONN_CONTRACT(TrustTunnelHttp2, [] { return streamPair(""); });
ZANTOR_CONN_CONTRACT(TrustTunnelHttp3, [] { return streamPair(R"(,"quic":true)"); });
ZANTOR_PACKET_CONTRACT(TrustTunnelUdp2, udpPair);

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}, {"--peer=", &gPeer}});
}
