// End-to-end proof of the Mieru adapter over the UDP transport: the binary
// fetches through the Go peer's UDP underlay (tests/peers/mierupeer,
// written from the protocol description, with a retransmission timer of
// its own) to the HTTP and HTTPS origin by IP and by name in every
// handshake mode; through a lossy relay 4 MiB arrive whole both ways; a
// peer that goes silent, one that answers from another address and one
// that also sends copies from another address; a UDP association (a DNS
// question and its answer) over the UDP transport; and the session stream
// and the association in the contract suites.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "adapter/parser.h"
#include "interop.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/lossy.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "proxy_peers.h"
#include "runtime/io.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gPeer;

struct UdpPeers {
  pp::ScratchDir dir;
  pp::Pki pki;
  uint16_t originHttp = 0, originHttps = 0;
  std::map<std::string, uint16_t> port;
  std::vector<pp::DaemonPtr> daemons;
  std::map<std::string, pp::Daemon*> byName;
  std::string failure;

  void peer(const std::string& name, std::vector<std::string> args) {
    if (!failure.empty()) return;
    const uint16_t p = pp::FreePort(true);
    port[name] = p;
    args.insert(args.begin(), {gPeer, "serve", "-listen", "127.0.0.1:" + std::to_string(p), "-users",
                               "alice:s3cret", "-udp", "1"});
    daemons.push_back(std::make_unique<pp::Daemon>(args, dir.File(name + ".log")));
    byName[name] = daemons.back().get();
    if (!pp::WaitUdp(p)) failure = name + " did not start: " + daemons.back()->Log();
  }

  void Start() {
    pki = pp::MakePki(dir);
    originHttp = pp::FreePort();
    originHttps = pp::FreePort();
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{"/usr/bin/python3", gOrigin, std::to_string(originHttp),
                                 std::to_string(originHttps), pki.cert, pki.key},
        dir.File("origin.log")));
    if (!pp::WaitTcp(originHttps)) failure = "origin did not start: " + daemons.back()->Log();
    peer("plain", {});
    peer("silent", {"-silent-after-open", "1"});
    peer("other", {"-reply-from-other", "1"});
    peer("copies", {"-copy-from-other", "1"});
  }
};

UdpPeers* gPeers = nullptr;

std::string udpProxy(uint16_t port, const std::string& extra = "") {
  return R"({"type":"mieru","name":"m","server":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"transport":"UDP","username":"alice","password":"s3cret")" + extra + "}";
}

class MieruUdpFetch : public peers::PeersTest<UdpPeers, &gPeers> {
 protected:
  pp::RunResult fetch(const std::string& url, const std::string& proxy, int timeoutMs = 10000,
                      const std::string& extra = "") {
    std::string req = "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":" +
                      std::to_string(timeoutMs) + ",\"maxBodyBytes\":8000000" + extra + ",\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 120s);
  }
  std::string origin(const std::string& path) { return "http://127.0.0.1:" + std::to_string(P().originHttp) + path; }
};

TEST_F(MieruUdpFetch, ByIpAndByNameInEveryHandshakeMode) {
  for (const std::string mode : {"", R"(,"handshake-mode":"HANDSHAKE_STANDARD")",
                                 R"(,"handshake-mode":"HANDSHAKE_NO_WAIT")"}) {
    for (const auto& [scheme, port] : {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      for (const char* host : {"127.0.0.1", "localhost"}) {
        const std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/udp";
        auto r = fetch(url, udpProxy(P().port["plain"], mode));
        EXPECT_EQ(r.exitCode, 0) << url << mode;
        // The answer names no cause: the peer's log may (a refused dial,
        // an origin that failed, a session it dropped).
        EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos)
            << url << mode << ": " << r.out << "\npeer log:\n" << P().byName["plain"]->Log();
        EXPECT_NE(r.out.find("/udp"), std::string::npos) << url << mode << ": " << r.out;
      }
    }
  }
}

// 4 MiB each way over links that lose 1 % and 5 % of the datagrams each
// way, reorder and duplicate some: the bodies arrive whole.
TEST_F(MieruUdpFetch, FourMebibytesBothWaysThroughALossyRelay) {
  constexpr int n = 4 << 20;
  for (double drop : {0.01, 0.05}) {
    SCOPED_TRACE(drop);
    net::nettest::LossyRelay relay(P().port["plain"], {.drop = drop, .reorder = 0.02, .duplicate = 0.01, .seed = 51});
    auto down = fetch(origin("/big?n=" + std::to_string(n)), udpProxy(relay.Port()), 90000);
    EXPECT_EQ(down.exitCode, 0);
    EXPECT_NE(down.out.find("\"ok\":true"), std::string::npos) << down.out.substr(0, 300);
    EXPECT_NE(down.out.find(std::string(n, 'x')), std::string::npos) << down.out.substr(0, 300);
    EXPECT_EQ(down.out.find(std::string(n + 1, 'x')), std::string::npos);
    // The binary takes request bodies up to 512 KiB: the upload runs
    // through the adapter's connection to a sink that checks every byte
    // (a pattern that shows reordering) and answers with "ok".
    auto sink = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    ASSERT_TRUE(sink);
    std::atomic<bool> intact{false};
    std::thread sinkTask([&, ln = *sink] {
      auto c = ln->Accept();
      if (!c) return;
      (*c)->SetReadDeadline(zantor::runtime::DeadlineAfter(90s));
      std::vector<uint8_t> buf(65536);
      size_t got = 0;
      bool same = true;
      while (got < size_t(n)) {
        auto r = (*c)->Read(buf);
        for (size_t i = 0; i < r.n; i++) same = same && buf[i] == uint8_t((got + i) % 251);
        got += r.n;
        if (r.err) break;
      }
      intact = same && got == size_t(n);
      (*c)->Write(zantor::runtime::AsBytes("ok"));
      (*c)->Close();
    });
    auto v = zantor::platform::json::ReadValue(udpProxy(relay.Port()));
    ASSERT_TRUE(v);
    auto p = zantor::adapter::ParseProxy(*v->AsMap());
    ASSERT_TRUE(p) << p.error().Text();
    zantor::constant::Metadata m;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = (*sink)->Addr().port;
    auto c = (*p)->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(c) << c.error().Text();
    std::vector<uint8_t> body(n);
    for (size_t i = 0; i < body.size(); i++) body[i] = uint8_t(i % 251);
    auto w = (*c)->Write(body);
    EXPECT_FALSE(w.err) << w.err.Text();
    uint8_t ok[2];
    (*c)->SetReadDeadline(zantor::runtime::DeadlineAfter(90s));
    auto r = zantor::runtime::ReadFull(**c, ok);
    EXPECT_FALSE(r.err) << r.err.Text();
    sinkTask.join();
    EXPECT_TRUE(intact);
    (*c)->Close();
    (*p)->Close();
    (*sink)->Close();
    EXPECT_GT(relay.toServer->Dropped() + relay.toClient->Dropped(), 0u);
  }
}

// A server that answers the open request and then goes silent, and one
// whose answers come from another address: the fetch fails with a clear
// error within its timeout, in both handshake modes. Copies from another
// address change nothing.
TEST_F(MieruUdpFetch, SilentAndForeignServers) {
  for (const std::string mode : {"", R"(,"handshake-mode":"HANDSHAKE_NO_WAIT")"}) {
    for (const char* name : {"silent", "other"}) {
      auto r = fetch(origin("/quiet"), udpProxy(P().port[name], mode), 3000);
      EXPECT_EQ(r.exitCode, 0) << name << mode;
      EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << name << mode << ": " << r.out;
      // Well short of the handshake's own 10 s.
      EXPECT_LT(peers::AnswerElapsedMs(r.out), 8000) << name << mode << ": " << r.out;
    }
  }
  auto r = fetch(origin("/copies"), udpProxy(P().port["copies"]));
  EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out;
}

// The contract peers: the Go peer's UDP underlay in front of a local
// listener.
struct UdpContractPeers {
  pp::ScratchDir dir;
  pp::DaemonPtr peer;
  uint16_t port = 0;
  std::shared_ptr<net::TcpListener> target;
  std::string failure;
  UdpContractPeers() {
    port = pp::FreePort(true);
    peer = std::make_unique<pp::Daemon>(std::vector<std::string>{gPeer, "serve", "-listen",
                                                                 "127.0.0.1:" + std::to_string(port), "-users",
                                                                 "bob:pw", "-udp", "1"},
                                        dir.File("peer.log"));
    if (!pp::WaitUdp(port)) failure = "peer did not start: " + peer->Log();
    auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!ln)
      failure = "contract target: " + ln.error().Text();
    else
      target = *ln;
  }
  ~UdpContractPeers() {
    if (target) target->Close();
  }
};

UdpContractPeers& udpContractPeers() {
  static UdpContractPeers peers;
  return peers;
}

zantor::runtime::Result<zantor::constant::ProxyPtr> bobOverUdp(bool udp, const std::string& extra = "") {
  auto v = zantor::platform::json::ReadValue(R"({"type":"mieru","name":"c","server":"127.0.0.1","port":)" +
                                             std::to_string(udpContractPeers().port) +
                                             R"(,"transport":"UDP","username":"bob","password":"pw")" +
                                             (udp ? R"(,"udp":true)" : "") + extra + "}");
  if (!v) return zantor::runtime::Error::New("proxy map");
  return zantor::adapter::ParseProxy(*v->AsMap());
}

zantor::runtime::Result<net::nettest::ConnPair> mieruUdpPair(const std::string& extra) {
  UdpContractPeers& peers = udpContractPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  auto p = bobOverUdp(false, extra);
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

zantor::runtime::Result<net::nettest::ConnPair> mieruUdpSessionPair() {
  return mieruUdpPair("");
}
zantor::runtime::Result<net::nettest::ConnPair> mieruUdpEarlyConnPair() {
  return mieruUdpPair(R"(,"handshake-mode":"HANDSHAKE_NO_WAIT")");
}

ZANTOR_CONN_CONTRACT(MieruUdpSession, mieruUdpSessionPair);
ZANTOR_CONN_CONTRACT(MieruUdpEarlyConn, mieruUdpEarlyConnPair);

// A DNS question over a UDP association carried by the UDP transport, and
// its answer.
TEST(MieruUdpTransportAssociation, DnsQuestionAndAnswer) {
  UdpContractPeers& peers = udpContractPeers();
  ASSERT_TRUE(peers.failure.empty()) << peers.failure;
  auto dns = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(dns);
  // Answers every A question for its name with 192.0.2.7.
  std::thread server([u = *dns] {
    uint8_t q[512];
    for (;;) {
      auto r = u->ReadFrom(q);
      if (r.err) return;
      if (r.n < 12) continue;
      std::vector<uint8_t> a(q, q + r.n);
      a[2] = 0x81;  // a response, recursion desired
      a[3] = 0x80;  // recursion available, no error
      a[7] = 1;     // one answer
      const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};
      a.insert(a.end(), rr, rr + sizeof rr);
      u->WriteTo(a, r.addr);
    }
  });
  auto p = bobOverUdp(true);
  ASSERT_TRUE(p) << p.error().Text();
  zantor::constant::Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = (*dns)->LocalAddr().addrPort.port;
  auto pc = (*p)->ListenPacketContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(pc) << pc.error().Text();
  const uint8_t question[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l',
                              'e', 3,    'c',  'o', 'm', 0, 0, 1, 0, 1};
  const net::Addr to = net::Addr::Udp(net::AddrPort{m.DstIP, m.DstPort});
  ASSERT_FALSE((*pc)->WriteTo(question, to).err);
  (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  uint8_t buf[512];
  auto r = (*pc)->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.n, sizeof question + 16);
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(buf[1], 0x34);
  EXPECT_EQ(buf[7], 1);
  EXPECT_EQ(std::vector<uint8_t>(buf + r.n - 4, buf + r.n), (std::vector<uint8_t>{192, 0, 2, 7}));
  (*pc)->Close();
  (*p)->Close();
  (*dns)->Close();
  server.join();
}

// The association over the UDP transport in the packet contract suite.
zantor::runtime::Result<net::nettest::PacketPair> mieruUdpTransportAssociationPair() {
  UdpContractPeers& peers = udpContractPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  auto peer = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!peer) return peer.error();
  auto p = bobOverUdp(true);
  if (!p) return p.error();
  zantor::constant::Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = (*peer)->LocalAddr().addrPort.port;
  auto pc = (*p)->ListenPacketContext(zantor::runtime::Background(), m);
  if (!pc) return pc.error();
  return net::nettest::PacketPair{*pc, *peer, (*peer)->LocalAddr(), *p};
}

ZANTOR_PACKET_CONTRACT(MieruUdpTransportAssociation, mieruUdpTransportAssociationPair);

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}, {"--peer=", &gPeer}});
}
