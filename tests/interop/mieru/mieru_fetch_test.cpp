// End-to-end proof of the Mieru adapter over TCP: the binary fetches through
// the Go peer of tests/peers/mierupeer in server mode (written from the
// protocol description, not from our code) to the HTTP and HTTPS origin, by
// IP and by name, in every handshake mode, over a port range, with a
// traffic pattern that turns on low-entropy payloads and TCP fragmentation,
// and against peers whose clocks run off by 55, 120 and 240 s. The peers
// check the sequence number of every segment the client sends, its close
// response to their close included. Against
// servers that never answer, over TCP and UDP, in both handshake modes,
// every request ends by its timeout, and a signal ends it at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "adapter/parser.h"
#include "interop.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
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
  // How much of each log outOfTurn has read.
  std::vector<size_t> logRead;
  std::string failure;

  // The peers' reports of a client segment out of sequence since the last
  // call: every segment of a session takes the next number, and the peer
  // checks each one.
  std::string outOfTurn() {
    std::string found;
    logRead.resize(daemons.size());
    for (size_t i = 0; i < daemons.size(); i++) {
      const std::string log = daemons[i]->Log();
      for (size_t at = log.find("mierupeer: session", logRead[i]); at != std::string::npos;
           at = log.find("mierupeer: session", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        if (line.find(", want ") != std::string::npos) found += line + "\n";
      }
      logRead[i] = log.size();
    }
    return found;
  }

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
  void TearDown() override { EXPECT_EQ(P().outOfTurn(), ""); }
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

// An origin that hangs up after its answer ends the session from the
// server's side while the client reads the answer and closes its own end:
// the client's close response must still take its turn in the sequence.
// The race is won now and then, so many fetches.
TEST_F(MieruFetch, ServerClosesFirst) {
  for (int round = 0; round < 3; round++) {
    fetchAll("hangup", proxy("plain"));
    fetchAll("hangup", proxy("plain", R"(,"handshake-mode":"HANDSHAKE_NO_WAIT")"));
  }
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

// Servers that take what a client sends and never answer: a TCP listener
// that accepts and reads, a UDP socket that reads, and a UDP port nobody
// listens on. The first two count the connections and datagrams they have
// heard, so a test can act once a client waits for an answer.
struct SilentServers {
  std::mutex mu;
  std::condition_variable cv;
  int heard = 0;
  net::nettest::ScriptedPeer tcp{[this](net::nettest::PeerSession& s) {
    if (s.ReadN(1)) note();
    s.Drain();
  }};
  std::shared_ptr<net::UdpConn> udp;
  std::thread udpTask;
  uint16_t closedUdp = pp::FreePort(true);

  SilentServers() {
    auto u = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!u) return;
    udp = *u;
    udpTask = std::thread([this] {
      uint8_t buf[2048];
      while (!udp->ReadFrom(buf).err) note();
    });
  }
  ~SilentServers() {
    if (udp) udp->Close();
    if (udpTask.joinable()) udpTask.join();
  }
  void note() {
    std::lock_guard lk(mu);
    heard++;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lk(mu);
    return heard;
  }
  bool waitHeard(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return heard >= n; });
  }
};

std::string silentProxy(const char* transport, uint16_t port, const std::string& mode) {
  return R"({"type":"mieru","name":"m","server":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"transport":")" + transport + R"(","username":"alice","password":"s3cret","handshake-mode":")" +
         mode + R"("})";
}

std::string silentRequest(const std::string& proxy, int timeoutMs) {
  return R"({"url":"http://127.0.0.1:9/quiet","allowHttpSubscription":true,"timeoutMs":)" +
         std::to_string(timeoutMs) + R"(,"proxy":)" + proxy + "}";
}

// A request of 1 s through a server that never answers ends with a
// network failure within 5 s (on a machine three times slower), not at the
// handshake's own 10 s; a request of 60 s ends within 5 s of a SIGTERM
// sent once the server has heard the client.
TEST(MieruSilentServers, RequestsEndByTheirTimeoutAndAtASignal) {
  SilentServers srv;
  ASSERT_TRUE(srv.udp);
  struct Server {
    const char* name;
    const char* transport;
    uint16_t port;
    bool hears;
  } servers[] = {
      {"silent TCP server", "TCP", srv.tcp.Addr().port, true},
      {"silent UDP server", "UDP", srv.udp->LocalAddr().addrPort.port, true},
      {"closed UDP port", "UDP", srv.closedUdp, false},
  };
  for (const auto& server : servers) {
    for (const std::string mode : {"HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"}) {
      SCOPED_TRACE(std::string(server.name) + ", " + mode);
      const std::string proxy = silentProxy(server.transport, server.port, mode);
      auto r = pp::Run({gFetch}, silentRequest(proxy, 1000), {}, 60s);
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_NE(r.out.find(R"("ok":false)"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(R"("code":"NETWORK")"), std::string::npos) << r.out;
      EXPECT_LT(peers::AnswerElapsedMs(r.out), 5000) << r.out;

      if (!server.hears) continue;
      const int before = srv.count();
      std::thread killer;
      std::atomic<bool> killed{false};
      std::chrono::steady_clock::time_point killedAt;
      peers::RunOptions opts;
      opts.stdinData = silentRequest(proxy, 60000);
      opts.timeout = 60s;
      opts.onStart = [&](pid_t pid) {
        killer = std::thread([&, pid] {
          if (!srv.waitHeard(before + 1)) return;
          killedAt = std::chrono::steady_clock::now();
          killed = ::kill(pid, SIGTERM) == 0;
        });
      };
      auto k = peers::Run({gFetch}, opts);
      const auto end = std::chrono::steady_clock::now();
      killer.join();
      ASSERT_TRUE(killed) << "the server never heard the client: " << k.out;
      EXPECT_EQ(k.exitCode, 0);
      EXPECT_NE(k.out.find(R"("ok":false)"), std::string::npos) << k.out;
      EXPECT_LT(end - killedAt, 5s);
    }
  }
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

// A UDP association over the TCP transport: datagrams to a local echo and
// back through ListenPacketContext, in both handshake modes.
TEST(MieruUdpAssociation, EchoThroughTheSession) {
  ContractPeers& peers = contractPeers();
  ASSERT_TRUE(peers.failure.empty()) << peers.failure;
  auto echo = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(echo);
  std::thread echoTask([u = *echo] {
    uint8_t buf[2048];
    for (;;) {
      auto r = u->ReadFrom(std::span(buf + 5, sizeof buf - 5));
      if (r.err) return;
      std::memcpy(buf, "echo:", 5);
      u->WriteTo(std::span(buf, r.n + 5), r.addr);
    }
  });
  for (const std::string extra : {std::string(""), std::string(R"(,"handshake-mode":"HANDSHAKE_NO_WAIT")")}) {
    auto v = zantor::platform::json::ReadValue(R"({"type":"mieru","name":"u","server":"127.0.0.1","port":)" +
                                               std::to_string(peers.port) +
                                               R"(,"transport":"TCP","username":"bob","password":"pw","udp":true)" +
                                               extra + "}");
    ASSERT_TRUE(v);
    auto p = zantor::adapter::ParseProxy(*v->AsMap());
    ASSERT_TRUE(p) << p.error().Text();
    zantor::constant::Metadata m;
    m.NetWork = zantor::constant::NetWork::UDP;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = (*echo)->LocalAddr().addrPort.port;
    auto pc = (*p)->ListenPacketContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(pc) << pc.error().Text();
    const net::Addr to = net::Addr::Udp(net::AddrPort{m.DstIP, m.DstPort});
    (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
    for (const std::string msg : {"one", "two, longer", ""}) {
      auto w = (*pc)->WriteTo(zantor::runtime::AsBytes(msg), to);
      ASSERT_FALSE(w.err) << w.err.Text();
      uint8_t buf[256];
      auto r = (*pc)->ReadFrom(buf);
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(std::string(buf, buf + r.n), "echo:" + msg);
      EXPECT_EQ(r.addr.addrPort, to.addrPort);
    }
    (*pc)->Close();
    (*p)->Close();
  }
  (*echo)->Close();
  echoTask.join();
}

// The UDP association (tunnel and wrapper over a session) in the packet
// contract suite, against a plain UDP socket as the peer.
zantor::runtime::Result<net::nettest::PacketPair> mieruAssociationPair() {
  ContractPeers& peers = contractPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  auto peer = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!peer) return peer.error();
  auto v = zantor::platform::json::ReadValue(R"({"type":"mieru","name":"u","server":"127.0.0.1","port":)" +
                                             std::to_string(peers.port) +
                                             R"(,"transport":"TCP","username":"bob","password":"pw","udp":true})");
  if (!v) return zantor::runtime::Error::New("proxy map");
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  if (!p) return p.error();
  zantor::constant::Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = (*peer)->LocalAddr().addrPort.port;
  auto pc = (*p)->ListenPacketContext(zantor::runtime::Background(), m);
  if (!pc) return pc.error();
  return net::nettest::PacketPair{*pc, *peer, (*peer)->LocalAddr(), *p};
}

ZANTOR_PACKET_CONTRACT(MieruUdpAssociation, mieruAssociationPair);

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}, {"--peer=", &gPeer}});
}
