// End-to-end proof of the Hysteria adapter: the binary fetches through the
// Go Hysteria server of tests/peers/hy1peer (quic-go from Debian, written
// from the protocol description, not from our code) to the HTTP and HTTPS
// origin: plain, with XPlus, with the video-call header, hopping between
// ports and with fast open. UDP (DNS to the local name server, fragments
// both ways), the hostile server modes, Brutal over a lossy link and the
// contract suite run in-process against the same server.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "adapter/outbound/hysteria.h"
#include "adapter/parser.h"
#include "dns_question.h"
#include "hysteria_peers.h"
#include "inprocess.h"
#include "interop.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/lossy.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "proxy_peers.h"
#include "udp_echo.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gPeer;

struct Peers : peers::HysteriaPeers {
  Peers() : HysteriaPeers(gPeer, {"-auth", "s3cret"}) {}

  void Start() {
    StartOrigin(gOrigin);
    StartExampleDns();
    peer("plain", {});
    peer("xplus", {"-obfs", "ob"});
    peer("wechat", {"-protocol", "wechat-video"});
    peer("wechat-xplus", {"-protocol", "wechat-video", "-obfs", "ob"});
    for (const char* f : {"hello-msglen", "datalen", "fragid", "endless-fragments", "rate0", "stall"})
      peer(f, {"-fault", f});
    hoppingPeer();
  }
};

Peers* gPeers = nullptr;

std::string proxyMap(uint16_t port, const std::string& extra = "", const std::string& auth = "s3cret") {
  return R"({"type":"hysteria","name":"h","server":"127.0.0.1","sni":"localhost","port":)" + std::to_string(port) +
         R"(,"up":"100","down":"100","auth-str":")" + auth + "\"" + extra + "}";
}

constexpr auto count = peers::CountOf;

constexpr auto parse = peers::ParseSkippingVerify;

constexpr auto hyOf = peers::AdapterAs<zantor::adapter::outbound::Hysteria>;

std::string streamExchange(const zantor::constant::ProxyPtr& p, uint16_t port, const std::string& req,
                           const zantor::runtime::Context& ctx = zantor::runtime::Background()) {
  return peers::StreamExchange(p, port, req, ctx);
}

class HysteriaFetch : public peers::FetchPeersTest<Peers, &gPeers, &gFetch> {};

TEST_F(HysteriaFetch, PlainObfuscatedAndFakeHeaders) {
  struct Case {
    const char* name;
    const char* peer;
    std::string extra;
  } cases[] = {
      {"plain", "plain", ""},
      {"fast-open", "plain", R"(,"fast-open":true,"up-speed":20,"down-speed":40)"},
      {"auth-base64", "plain", R"(,"auth":"czNjcmV0","auth-str":"ignored")"},
      {"xplus", "xplus", R"(,"obfs":"ob")"},
      {"wechat", "wechat", R"(,"protocol":"udp","obfs-protocol":"wechat-video")"},
      {"wechat-xplus", "wechat-xplus", R"(,"protocol":"wechat-video","obfs":"ob")"},
  };
  for (const auto& c : cases) fetchBoth(c.name, proxyMap(P().port[c.peer], c.extra));
  std::string plain = P().log("plain");
  // The hello the server read: version 3, the rates in bytes per second.
  EXPECT_EQ(count(plain, "hello: version 3 send 12500000 recv 12500000 auth \"s3cret\""), 4u) << plain;
  EXPECT_EQ(count(plain, "hello: version 3 send 2500000 recv 5000000 auth \"s3cret\""), 2u) << plain;
  EXPECT_EQ(count(P().log("xplus"), "tcp request"), 2u);
  // Every datagram of the fake-header layers carried the fixed bytes and a
  // sequence number one above the one before.
  for (const char* w : {"wechat", "wechat-xplus"}) {
    std::string l = P().log(w);
    EXPECT_GE(count(l, "good headers"), 1u) << l;
    EXPECT_EQ(count(l, "bad header"), 0u) << l;
    EXPECT_EQ(count(l, "tcp request"), 2u) << l;
  }
  // A key that does not match: nothing the server can read.
  auto bad = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x",
                   proxyMap(P().port["xplus"], R"(,"obfs":"wrong")"), 3000);
  EXPECT_NE(bad.out.find("\"ok\":false"), std::string::npos) << bad.out;
}

TEST_F(HysteriaFetch, RefusalsAreClearErrors) {
  // Through the binary a refusal is a failed answer (the answer names no
  // cause); in-process the server's text is the dial's error.
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/fail",
                 proxyMap(P().port["plain"], "", "wrong"));
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
  struct Case {
    const char* name;
    std::string proxy;
    const char* want;
  } cases[] = {
      {"wrong auth", proxyMap(P().port["plain"], "", "wrong"), "auth error: wrong auth"},
      {"message length beyond the stream", proxyMap(P().port["hello-msglen"]), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.proxy);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    std::string got = streamExchange(*p, P().originHttp, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
  // A closed port of the origin host: the server's refusal, at once or (fast
  // open) on the first read.
  for (const std::string extra : {"", R"(,"fast-open":true)"}) {
    auto p = parse(proxyMap(P().port["plain"], extra));
    ASSERT_TRUE(p);
    std::string got = streamExchange(*p, pp::FreePort(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(got.find("connection rejected: dial tcp"), std::string::npos) << extra << ": " << got;
  }
  // A server that never answers the hello: the dial ends with its context.
  auto p = parse(proxyMap(P().port["stall"]));
  ASSERT_TRUE(p);
  auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 1s);
  auto start = std::chrono::steady_clock::now();
  std::string got = streamExchange(*p, P().originHttp, "GET / HTTP/1.0\r\n\r\n", ctx);
  cancel();
  EXPECT_NE(got.find("error: "), std::string::npos) << got;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(HysteriaFetch, GrantedRateOfZeroStillCarries) {
  // No Brutal sender for a rate of 0: the transport's controller stays and
  // the stream works.
  auto p = parse(proxyMap(P().port["rate0"]));
  ASSERT_TRUE(p);
  std::string body(300000, 'r');
  std::string got = streamExchange(*p, P().originHttp,
                                   "POST /up HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(got.find("300000"), std::string::npos) << got.substr(0, 300);
}

TEST_F(HysteriaFetch, ConcurrentFirstDialsShareOneConnection) {
  auto p = parse(proxyMap(P().port["plain"]));
  ASSERT_TRUE(p);
  std::vector<std::thread> dialers;
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i)
    dialers.emplace_back([&, i] { got[i] = streamExchange(*p, P().originHttp, "GET /same HTTP/1.0\r\n\r\n"); });
  for (auto& t : dialers) t.join();
  for (const auto& g : got) EXPECT_NE(g.find("/same"), std::string::npos) << g;
  EXPECT_EQ(hyOf(*p)->Client()->Connections(), 1u);
  // A dead connection is replaced by the next dial, with a new hello.
  hyOf(*p)->Client()->CurrentConn()->CloseWithError(0, "");
  EXPECT_NE(streamExchange(*p, P().originHttp, "GET /again HTTP/1.0\r\n\r\n").find("/again"), std::string::npos);
  EXPECT_EQ(hyOf(*p)->Client()->Connections(), 2u);
}

TEST_F(HysteriaFetch, PortHoppingMovesTheSocket) {
  std::string ports = std::to_string(P().hopPorts[0]) + "," + std::to_string(P().hopPorts[1]) + "-" +
                      std::to_string(P().hopPorts[1]) + "," + std::to_string(P().hopPorts[2]);
  // Through the binary, with a hop every second during a slow upload.
  std::string proxy = proxyMap(P().port["hop"], R"(,"ports":")" + ports + R"(","hop-interval":1,"obfs-protocol":"udp")");
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/hop", proxy);
  EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out;
  auto p = parse(proxy);
  ASSERT_TRUE(p) << p.error().Text();
  // Each hop draws its port at random, so several hops in a row may land on
  // the same one: keep the connection busy until a second port shows up
  // (a hop a second; 30 hops all on one of three ports is a 1 in 10^14 event).
  // Only this connection's ports count: the binary's first port and this
  // connection's first one may differ without any hop.
  const size_t before = P().log("hop").size();
  auto portsSeen = [&] {
    std::string log = P().log("hop").substr(before);
    int seen = 0;
    for (uint16_t hp : P().hopPorts) seen += log.find("datagrams on port " + std::to_string(hp)) != std::string::npos;
    return seen;
  };
  // A failed exchange ends the wait: the connection is no longer busy.
  std::string failed;
  EXPECT_TRUE(net::nettest::Eventually(
      [&] {
        std::string got = streamExchange(*p, P().originHttp, "GET /again HTTP/1.0\r\n\r\n");
        if (got.find("/again") == std::string::npos) failed = got.empty() ? "nothing" : got;
        return !failed.empty() || portsSeen() >= 2;
      },
      "a second port", 30s));
  EXPECT_EQ(failed, "") << "an exchange during the hops";
  EXPECT_GE(portsSeen(), 2) << P().log("hop");
  // One connection: hops change sockets and ports, not the connection.
  EXPECT_EQ(hyOf(*p)->Client()->Connections(), 1u);
}


constexpr auto session = peers::UdpSessionSkippingVerify;


TEST_F(HysteriaFetch, UdpDnsAndFragments) {
  // A DNS question to the local name server and its answer.
  auto dns = session(proxyMap(P().port["plain"]), P().dns);
  ASSERT_TRUE(dns) << dns.error().Text();
  ASSERT_NO_FATAL_FAILURE(peers::ExpectExampleTestAnswer(*dns->second, P().dns, 10s));

  peers::UdpEcho echo;
  auto a = session(proxyMap(P().port["xplus"], R"(,"obfs":"ob")"), echo.Port());
  ASSERT_TRUE(a) << a.error().Text();
  // Payloads too large for one datagram leave in fragments of one random
  // message id; the server's replies above 1,100 bytes come back in
  // fragments and are joined.
  peers::ExpectEchoRoundTrips("echo", a->second, echo.Port(), {1, 1000, 1100, 2500, 8000});
  std::string log = P().log("xplus");
  std::regex frag("udp fragment (\\d+)/(\\d+) of session \\d+ message (\\d+): (\\d+) bytes");
  std::map<std::string, std::vector<size_t>> byMessage;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), frag); it != std::sregex_iterator(); ++it)
    byMessage[(*it)[3].str()].push_back(std::stoul((*it)[4].str()));
  // The 2,500 and 8,000-byte payloads, each under one non-zero id, whole.
  std::vector<size_t> totals;
  for (const auto& [id, sizes] : byMessage) {
    EXPECT_NE(id, "0");
    size_t sum = 0;
    for (size_t s : sizes) sum += s;
    totals.push_back(sum);
  }
  std::sort(totals.begin(), totals.end());
  EXPECT_EQ(totals, (std::vector<size_t>{2500, 8000})) << log;
}

TEST_F(HysteriaFetch, HostileUdpServer) {
  peers::UdpEcho echo;
  // Replies with a wrong data length, fragment ids beyond their count, or
  // fragments of messages that never complete come before every real
  // reply: those are dropped and the real replies arrive.
  for (const char* peer : {"datalen", "fragid", "endless-fragments"}) {
    auto a = session(proxyMap(P().port[peer]), echo.Port());
    ASSERT_TRUE(a) << peer << ": " << a.error().Text();
    peers::ExpectEchoRoundTrips(peer, a->second, echo.Port(), {10, 500, 1000, 2000, 20});
  }
}

TEST_F(HysteriaFetch, BrutalThroughALossyLink) {
  // 16 MiB uploaded at a granted 40 Mbit/s through a link that loses 2 % of
  // datagrams each way, 20 ms round trip: complete, intact, and never above
  // the granted rate by more than 20 % (a slower machine only goes slower;
  // the rate goes to the test's output).
  net::nettest::LossyRelay relay(P().port["plain"], {.drop = 0.02, .seed = 11}, 10ms);
  auto p = parse(proxyMap(relay.Port(), R"(,"up":"40")"));
  ASSERT_TRUE(p);
  std::string body(16 << 20, 'z');
  auto start = std::chrono::steady_clock::now();
  std::string got = streamExchange(*p, P().originHttp,
                                   "POST /up HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(got.find(std::to_string(body.size())), std::string::npos) << got.substr(0, 300);
  double mbps = 16.0 * 8 * 1.048576 / secs;
  std::cout << "Brutal: 16 MiB up at 2 % loss in " << secs << " s (" << mbps << " Mbit/s, granted 40)" << std::endl;
  EXPECT_LE(mbps, 40 * 1.2);
}

// The stream and the UDP session in the contract suites.
Peers& contractPeers() {
  static Peers* peers = [] {
    auto* p = new Peers();
    p->pki = pp::MakePki(p->dir);
    p->peer("contract", {});
    return p;
  }();
  return *peers;
}

zantor::runtime::Result<net::nettest::ConnPair> hyStreamPair() {
  Peers& peers = contractPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  auto p = parse(proxyMap(peers.port["contract"]));
  if (!p) return p.error();
  return peers::StreamPairThrough(*p);
}

zantor::runtime::Result<net::nettest::PacketPair> hySessionPair() {
  Peers& peers = contractPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  return peers::PacketPairSkippingVerify(proxyMap(peers.port["contract"]));
}

ZANTOR_CONN_CONTRACT(HysteriaStream, hyStreamPair);
ZANTOR_PACKET_CONTRACT(HysteriaUDPSession, hySessionPair);

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}, {"--peer=", &gPeer}});
}
