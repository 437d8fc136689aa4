// End-to-end proof of the Hysteria2 adapter: the binary fetches through the
// Go Hysteria2 server of tests/peers/hy2peer (quic-go and x/crypto from
// Debian, written from the protocol description, not from our code) to the
// HTTP and HTTPS origin, plain and under Salamander and Gecko. Port hopping,
// UDP (DNS to dnsmasq, fragments both ways), the hostile server modes,
// Brutal over a lossy link and the contract suite run in-process against
// the same server.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "adapter/outbound/hysteria2.h"
#include "adapter/parser.h"
#include "component/dialer/dialer_testutil.h"
#include "component/resolver/resolver.h"
#include "dns_question.h"
#include "hysteria_peers.h"
#include "inprocess.h"
#include "interop.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/lossy.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "protocol/hysteria2/client.h"
#include "proxy_peers.h"
#include "runtime/task.h"
#include "udp_echo.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
namespace hy2 = zantor::protocol::hysteria2;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gPeer;

struct Peers : peers::HysteriaPeers {
  Peers() : HysteriaPeers(gPeer, {"-password", "s3cret"}) {}

  void Start() {
    StartOrigin(gOrigin);
    StartExampleDns();
    peer("plain", {});
    peer("salamander", {"-obfs", "salamander", "-obfs-password", "ob"});
    peer("gecko", {"-obfs", "gecko", "-obfs-password", "ob", "-gecko-min", "300", "-gecko-max", "900"});
    peer("auto", {"-rx", "auto"});
    peer("rate", {"-rx", "1250000"});
    peer("noudp", {"-udp=false"});
    for (const char* f : {"msglen", "padlen", "truncated", "garbage-rates", "endless-fragments", "udp-addrlen"})
      peer(f, {"-fault", f});
    hoppingPeer();
  }
};

Peers* gPeers = nullptr;

std::string proxyMap(uint16_t port, const std::string& extra = "", const std::string& password = "s3cret") {
  return R"({"type":"hysteria2","name":"h","server":"127.0.0.1","sni":"localhost","port":)" + std::to_string(port) +
         R"(,"password":")" + password + "\"" + extra + "}";
}

constexpr auto count = peers::CountOf;

constexpr auto parse = peers::ParseSkippingVerify;

constexpr auto hy2Of = peers::AdapterAs<zantor::adapter::outbound::Hysteria2>;

constexpr auto httpExchange = peers::HttpExchange;

std::string streamExchange(const zantor::constant::ProxyPtr& p, uint16_t port, const std::string& req) {
  return peers::StreamExchange(p, port, req);
}

class Hysteria2Fetch : public peers::FetchPeersTest<Peers, &gPeers, &gFetch> {};

TEST_F(Hysteria2Fetch, PlainSalamanderAndGecko) {
  struct Case {
    const char* name;
    const char* peer;
    std::string extra;
  } cases[] = {
      {"plain", "plain", ""},
      {"plain-up-down", "plain", R"(,"up":"50 Mbps","down":"100")"},
      {"salamander", "salamander", R"(,"obfs":"salamander","obfs-password":"ob","obfs-min-packet-size":7)"},
      {"gecko", "gecko", R"(,"obfs":"gecko","obfs-password":"ob","obfs-min-packet-size":300,"obfs-max-packet-size":900)"},
  };
  for (const auto& c : cases) fetchBoth(c.name, proxyMap(P().port[c.peer], c.extra));
  EXPECT_EQ(count(P().log("plain"), "authenticated"), 4u) << P().log("plain");
  // The server saw the announced download rate: 100 Mbit/s in bytes.
  EXPECT_NE(P().log("plain").find("(rx 12500000,"), std::string::npos) << P().log("plain");
  EXPECT_EQ(count(P().log("salamander"), "tcp request"), 2u);
  // The handshake's long-header packets crossed as Gecko fragments.
  EXPECT_GE(count(P().log("gecko"), "gecko: joined a packet"), 2u) << P().log("gecko");
  EXPECT_EQ(count(P().log("gecko"), "tcp request"), 2u);
  // A key that does not match: nothing the server can read.
  auto bad = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x",
                   proxyMap(P().port["salamander"], R"(,"obfs":"salamander","obfs-password":"wrong")"), 3000);
  EXPECT_NE(bad.out.find("\"ok\":false"), std::string::npos) << bad.out;
}

// The QUIC handshake's TLS name: a fully qualified one goes without its
// final dot into SNI (the server refuses a dotted one) and the certificate
// check; an IPv4-mapped server is checked as the IPv4 address.
TEST_F(Hysteria2Fetch, FinalDotAndMappedAddressServerNames) {
  const std::string port = std::to_string(P().port["plain"]);
  fetchBoth("final-dot", R"({"type":"hysteria2","name":"h","server":"127.0.0.1","sni":"localhost.","port":)" +
                             port + R"(,"password":"s3cret"})");
  fetchBoth("mapped", R"({"type":"hysteria2","name":"h","server":"::ffff:127.0.0.1","port":)" + port +
                          R"(,"password":"s3cret"})");
}

TEST_F(Hysteria2Fetch, RefusalsAreClearErrors) {
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/fail",
                 proxyMap(P().port["plain"], "", "wrong"));
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
  struct Case {
    const char* name;
    std::string proxy;
    const char* want;
  } cases[] = {
      {"wrong password", proxyMap(P().port["plain"], "", "wrong"), "authentication failed, status code: 401"},
      {"message length", proxyMap(P().port["msglen"]), "invalid message length"},
      {"padding length", proxyMap(P().port["padlen"]), "invalid padding length"},
      {"truncated", proxyMap(P().port["truncated"]), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.proxy);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    std::string got = streamExchange(*p, P().originHttp, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
  // A dial to a closed port of the origin host: the server's refusal.
  auto p = parse(proxyMap(P().port["plain"]));
  ASSERT_TRUE(p);
  std::string got = streamExchange(*p, pp::FreePort(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(got.find("remote error: "), std::string::npos) << got;
}

// A server name with two addresses, the first where nothing listens: its
// port unreachable fails that handshake at once, and the dial moves on to
// the server without waiting out the handshake's 5 s timeout, as a TCP
// type does. The same exchange through the address alone, on a fresh
// adapter, shows how long it takes on this machine now.
TEST_F(Hysteria2Fetch, ARefusedAddressPassesToTheNext) {
  namespace resolver = zantor::component::resolver;
  auto stub = std::make_shared<zantor::component::dialer::testing::StubResolver>();
  stub->v4["two.test"] = {net::IP::V4(127, 0, 0, 2), net::IP::V4(127, 0, 0, 1)};
  struct Restore {
    resolver::ResolverPtr was = resolver::SystemResolver();
    ~Restore() { resolver::SetSystemResolver(was); }
  } restore;
  resolver::SetSystemResolver(stub);
  auto exchange = [&](const std::string& map, const std::string& path) {
    auto p = parse(map);
    EXPECT_TRUE(p) << p.error().Text();
    auto start = std::chrono::steady_clock::now();
    std::string got = p ? streamExchange(*p, P().originHttp, "GET " + path + " HTTP/1.0\r\n\r\n") : "";
    EXPECT_NE(got.find(path), std::string::npos) << got;
    return std::chrono::steady_clock::now() - start;
  };
  std::string map = proxyMap(P().port["plain"]);
  auto alone = exchange(map, "/one-address");
  map.replace(map.find("\"127.0.0.1\""), 11, "\"two.test\"");
  auto two = exchange(map, "/second-address");
  // Waiting out the first address would add the 5 s timeout; 4 s leaves
  // the rest for a busy machine's variance between the two exchanges.
  EXPECT_LT(two, alone + 4s);
}

TEST_F(Hysteria2Fetch, ControllerChoiceAndGarbageRates) {
  // Whatever the server answers for its rate, the streams work; "auto" or
  // no upload rate installs BBR, a rate Brutal.
  for (const auto& [peer, extra] : std::vector<std::pair<std::string, std::string>>{
           {"auto", R"(,"up":"100")"}, {"rate", R"(,"up":"100")"}, {"rate", ""}, {"garbage-rates", R"(,"up":"10")"}}) {
    auto p = parse(proxyMap(P().port[peer], extra));
    ASSERT_TRUE(p) << peer;
    std::string got = streamExchange(*p, P().originHttp, "GET /cc HTTP/1.0\r\n\r\n");
    EXPECT_NE(got.find("/cc"), std::string::npos) << peer << extra << ": " << got;
  }
  // The garbage answer also refuses UDP (an unreadable Hysteria-UDP).
  auto p = parse(proxyMap(P().port["garbage-rates"]));
  ASSERT_TRUE(p);
  zantor::constant::Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = 53;
  auto pc = (*p)->ListenPacketContext(zantor::runtime::Background(), m);
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Text(), "UDP disabled by server");
  auto noudp = parse(proxyMap(P().port["noudp"]));
  ASSERT_TRUE(noudp);
  EXPECT_EQ((*noudp)->ListenPacketContext(zantor::runtime::Background(), m).error().Text(), "UDP disabled by server");
}

TEST_F(Hysteria2Fetch, ConcurrentFirstDialsShareOneConnection) {
  auto p = parse(proxyMap(P().port["rate"]));
  ASSERT_TRUE(p);
  std::vector<std::thread> dialers;
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i)
    dialers.emplace_back([&, i] { got[i] = streamExchange(*p, P().originHttp, "GET /same HTTP/1.0\r\n\r\n"); });
  for (auto& t : dialers) t.join();
  for (const auto& g : got) EXPECT_NE(g.find("/same"), std::string::npos) << g;
  EXPECT_EQ(hy2Of(*p)->Client()->Connections(), 1u);
}

TEST_F(Hysteria2Fetch, PortHoppingMovesTheConnection) {
  std::string ports = std::to_string(P().hopPorts[0]) + "-" + std::to_string(P().hopPorts[0]) + "," +
                      std::to_string(P().hopPorts[1]) + "," + std::to_string(P().hopPorts[2]);
  // Through the binary: the adapter takes the list (port 0 allowed).
  std::string proxy = R"({"type":"hysteria2","name":"h","server":"127.0.0.1","sni":"localhost","port":0,"ports":")" +
                      ports + R"(","hop-interval":"1","password":"s3cret"})";
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/hop", proxy);
  EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out;
  // In-process with a client of the adapter's settings whose hops come
  // every 100 ms (the adapter keeps at least 5 s): one stream keeps
  // working while its connection moves between the ports.
  auto p = parse(proxy);
  ASSERT_TRUE(p) << p.error().Text();
  auto opts = hy2Of(*p)->Client()->Options();
  opts.hopInterval = opts.hopIntervalMax = 100ms;
  const size_t offset = P().log("hop").size();
  auto client = hy2::Client::New(opts);
  ASSERT_TRUE(client);
  auto c = (*client)->DialConn(zantor::runtime::Background(),
                               zantor::platform::socksaddr::Destination{net::IP::V4(127, 0, 0, 1), {}, P().originHttp});
  ASSERT_TRUE(c);
  std::string body(200000, 'b');
  std::string got = httpExchange(*c, "POST /up HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(got.find("200000"), std::string::npos) << got.substr(0, 300);
  // Streams until the server has seen this client's datagrams on a second
  // port: each must work wherever the connection is at the moment.
  std::string log;
  auto portsSeen = [&] {
    log = P().log("hop").substr(offset);
    int seen = 0;
    for (uint16_t hp : P().hopPorts) seen += log.find("datagrams on port " + std::to_string(hp)) != std::string::npos;
    return seen;
  };
  const auto limit = std::chrono::steady_clock::now() + 60s;
  int streams = 0;
  while ((streams < 3 || portsSeen() < 2) && std::chrono::steady_clock::now() < limit) {
    auto s = (*client)->DialConn(zantor::runtime::Background(),
                                 zantor::platform::socksaddr::Destination{net::IP::V4(127, 0, 0, 1), {}, P().originHttp});
    ASSERT_TRUE(s);
    EXPECT_NE(httpExchange(*s, "GET /again HTTP/1.0\r\n\r\n").find("/again"), std::string::npos);
    ++streams;
  }
  EXPECT_GE(portsSeen(), 2) << log;
  // One connection for the in-process client: hops change only the port.
  EXPECT_EQ((*client)->Connections(), 1u);
}


constexpr auto session = peers::UdpSessionSkippingVerify;


TEST_F(Hysteria2Fetch, UdpDnsAndFragments) {
  // A DNS question to the local name server and its answer.
  auto dns = session(proxyMap(P().port["plain"]), P().dns);
  ASSERT_TRUE(dns) << dns.error().Text();
  ASSERT_NO_FATAL_FAILURE(peers::ExpectExampleTestAnswer(*dns->second, P().dns, 10s));

  peers::UdpEcho echo;
  auto a = session(proxyMap(P().port["salamander"], R"(,"obfs":"salamander","obfs-password":"ob")"), echo.Port());
  ASSERT_TRUE(a) << a.error().Text();
  // Up to 4,096 bytes pass; the server sends replies above 1,100 bytes in
  // fragments, which come back joined.
  peers::ExpectEchoRoundTrips("echo", a->second, echo.Port(), {1, 1000, 1173, 1174, 2500, 4096});
  auto big = a->second->WriteTo(std::vector<uint8_t>(4097), net::Addr::Udp({net::IP::V4(127, 0, 0, 1), echo.Port()}));
  EXPECT_NE(big.err.Text().find("too large (max 4096"), std::string::npos) << big.err.Text();
  // The 4,096-byte packet left in fragments of udp-mtu 1,197 less its
  // header (8 + 1 + the address text).
  size_t header = 8 + 1 + ("127.0.0.1:" + std::to_string(echo.Port())).size();
  size_t chunk = 1197 - header;
  std::string log = P().log("salamander");
  std::regex frag("udp fragment (\\d)/(\\d) of session \\d+ packet \\d+: (\\d+) bytes");
  std::map<std::string, int> seen;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), frag); it != std::sregex_iterator(); ++it)
    if ((*it)[2].str() == "4") seen[(*it)[1].str() + ":" + (*it)[3].str()]++;
  EXPECT_EQ(seen["0:" + std::to_string(chunk)], 1) << log;
  EXPECT_EQ(seen["2:" + std::to_string(chunk)], 1) << log;
  EXPECT_EQ(seen["3:" + std::to_string(4096 - 3 * chunk)], 1) << log;
}

// The server's datagrams (fragments joined on the way) are read by the QUIC
// connection's own task, and its end reaches the client through a
// callback: a UDP session's connection runs that one task and no other.
TEST_F(Hysteria2Fetch, UdpSessionsTakeNoTaskOfTheirOwn) {
  peers::UdpEcho echo;
  const size_t before = zantor::runtime::RunningTasks();
  auto a = session(proxyMap(P().port["plain"]), echo.Port());
  ASSERT_TRUE(a) << a.error().Text();
  peers::ExpectEchoRoundTrips("echo", a->second, echo.Port(), {10, 2500});
  EXPECT_TRUE(zantor::runtime::detail::WaitForRunningTasksForTesting(before + 1,
                                                                     std::chrono::steady_clock::now() + 20s))
      << zantor::runtime::RunningTasks() << " tasks run, " << before << " before the session";
}

TEST_F(Hysteria2Fetch, HostileUdpServer) {
  peers::UdpEcho echo;
  // Fragments of packets that never complete come before every answer:
  // the answers still arrive and the kept fragments stay bounded.
  auto a = session(proxyMap(P().port["endless-fragments"]), echo.Port());
  ASSERT_TRUE(a) << a.error().Text();
  peers::ExpectEchoRoundTrips("endless", a->second, echo.Port(), {10, 500, 1000, 10, 20});
  // An address length over 2,048 ends the connection with a clear error;
  // the next session gets a new connection.
  auto b = session(proxyMap(P().port["udp-addrlen"]), echo.Port());
  ASSERT_TRUE(b) << b.error().Text();
  auto* adapter = hy2Of(b->first);
  ASSERT_NE(adapter, nullptr);
  auto first = adapter->Client()->CurrentConn();
  ASSERT_FALSE(b->second->WriteTo(std::vector<uint8_t>(10), net::Addr::Udp({net::IP::V4(127, 0, 0, 1), echo.Port()})).err);
  ASSERT_TRUE(first->Context().Done()->Wait(zantor::runtime::DeadlineAfter(30s)));
  ASSERT_TRUE(first->Err());
  auto again = streamExchange(b->first, P().originHttp, "GET /again HTTP/1.0\r\n\r\n");
  EXPECT_NE(again.find("/again"), std::string::npos) << again;
  EXPECT_EQ(adapter->Client()->Connections(), 2u);
}

TEST_F(Hysteria2Fetch, BrutalThroughALossyLink) {
  // 16 MiB uploaded through a link that loses 2 % of datagrams each way,
  // once with Brutal (up set, the server takes any rate) and once with
  // BBR (no up): both complete intact. The rates go to the test's output.
  for (const std::string extra : {R"(,"up":"200")", ""}) {
    net::nettest::LossyRelay relay(P().port["plain"], {.drop = 0.02, .seed = 11});
    auto p = parse(proxyMap(relay.Port(), extra));
    ASSERT_TRUE(p);
    std::string body(16 << 20, 'z');
    auto start = std::chrono::steady_clock::now();
    std::string got = streamExchange(*p, P().originHttp,
                                     "POST /up HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(got.find(std::to_string(body.size())), std::string::npos) << got.substr(0, 300);
    std::cout << (extra.empty() ? "BBR" : "Brutal") << ": 16 MiB up at 2 % loss in " << secs << " s ("
              << 16.0 * 8 / secs << " Mbit/s)" << std::endl;
  }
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

zantor::runtime::Result<net::nettest::ConnPair> hy2StreamPair() {
  Peers& peers = contractPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  auto p = parse(proxyMap(peers.port["contract"]));
  if (!p) return p.error();
  // The request goes with the first write: send nothing yet and the
  // server would never dial.
  return peers::StreamPairThrough(*p, true);
}

zantor::runtime::Result<net::nettest::PacketPair> hy2SessionPair() {
  Peers& peers = contractPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  return peers::PacketPairSkippingVerify(proxyMap(peers.port["contract"]));
}

ZANTOR_CONN_CONTRACT(Hysteria2Stream, hy2StreamPair);
ZANTOR_PACKET_CONTRACT(Hysteria2UDPSession, hy2SessionPair);

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}, {"--peer=", &gPeer}});
}
