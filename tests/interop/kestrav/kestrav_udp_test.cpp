// End-to-end proof of Kestrav packet flows (wire versions 1 and 2) against
// the Go Kestrav server of tests/peers/kestravpeer (its packet side written
// from the wire description alone): a DNS question to dnsmasq over the
// stream direction (TLS lanes, with and without the lane multiplexer), the
// datagram direction (QUIC lanes, also under Morph) and a TLS-up / QUIC-down
// pair; packets at the single/fragment boundary and up to 65,535 bytes; a
// server that sends its fragments reordered, repeated, conflicting or amid
// datagrams to ignore, or that fills the reassembly table; and the packet
// connection contract over real lanes.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "adapter/outbound/kestrav.h"
#include "dns_question.h"
#include "inprocess.h"
#include "interop.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/udp.h"
#include "proxy_peers.h"
#include "runtime/clock.h"
#include "udp_echo.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
using namespace std::chrono_literals;

std::string gPeer, gConstants;
const std::string kSecret = "kestrav-udp-interop-key";
const std::string kMorphKey = "kestrav-udp-morph-key";

struct Peers : pp::SuitePeers {
  std::map<std::string, uint16_t> port;
  std::map<std::string, std::string> log;
  std::unique_ptr<peers::UdpEcho> echo;

  void server(const std::string& name, std::vector<std::string> extra = {}) {
    if (!failure.empty()) return;
    uint16_t p = pp::FreePort();
    port[name] = p;
    log[name] = dir.File(name + ".log");
    std::vector<std::string> argv = {gPeer, "-listen", "127.0.0.1:" + std::to_string(p), "-cert", pki.cert,
                                     "-key", pki.key, "-constants", gConstants, "-secret", kSecret, "-log",
                                     log[name]};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(name, argv, p);
  }

  Peers() {
    const auto* c = zantor::transport::kestrav::BuiltinKestravConstants();
    if (!c || !c->testValues) {
      failure = "this build carries no Kestrav test constants (configure with ZANTOR_KESTRAV_TEST_CONSTANTS=ON "
                "and ZANTOR_KESTRAV_CONSTANTS empty)";
      return;
    }
    pki = pp::MakePki(dir);
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    StartExampleDns();
    echo = std::make_unique<peers::UdpEcho>();
    for (const char* v : {"1", "2"}) {
      std::string n = std::string("v") + v;
      server(n, {"-version", v});
      server(n + "-echo", {"-version", v, "-udp-echo"});
      for (const char* fault : {"reorder", "dup", "conflict", "junk"}) {
        server(n + "-" + fault, {"-version", v, "-udp-fault", fault});
      }
    }
    server("v2-morph", {"-version", "2", "-morph", kMorphKey, "-morph-version", "2"});
    server("v2-flood", {"-version", "2", "-udp-echo", "-udp-fault", "flood"});
  }

  std::string logOf(const std::string& name) {
    std::ifstream f(log[name]);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

Peers& thePeers() {
  static Peers p;
  return p;
}

std::string proxyMap(const std::string& server, const std::string& extra) {
  return R"({"type":"kestrav","name":"k","server":"127.0.0.1","sni":"localhost","tls":true,"password":")" + kSecret +
         R"(","port":)" + std::to_string(thePeers().port[server]) + extra + "}";
}

std::string versionOf(const std::string& server) {
  return server.substr(1, 1);
}

// The carriers of a flow: stream direction, datagram direction, and the two
// mixed (up, down).
struct Carriers {
  const char* name;
  const char* extra;
  const char* logLine;  // what the server saw
};
const Carriers kCarriers[] = {
    {"tls", R"(,"up":"tcp","down":"tcp")", "up=*main.streamIO down=*main.streamIO"},
    {"tls-mux", R"(,"up":"tcp","down":"tcp","mux":true)", "up=*main.streamIO down=*main.streamIO"},
    {"quic", R"(,"up":"udp","down":"udp")", "up=*main.datagramIO down=*main.datagramIO"},
    {"tls-up-quic-down", R"(,"up":"tcp","down":"udp")", "up=*main.streamIO down=*main.datagramIO"},
    {"quic-up-tls-down", R"(,"up":"udp","down":"tcp")", "up=*main.datagramIO down=*main.streamIO"},
};

struct Session {
  zantor::constant::ProxyPtr proxy;
  net::PacketConnPtr pc;
};

zantor::runtime::Result<Session> session(const std::string& server, const std::string& extra, uint16_t to) {
  auto v = zantor::platform::json::ReadValue(proxyMap(server, R"(,"version":)" + versionOf(server) + extra));
  if (!v) return zantor::runtime::Error::New("proxy map");
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  if (!p) return p.error();
  auto pc = peers::UdpSessionThrough(*p, to);
  if (!pc) return pc.error();
  return Session{*p, *pc};
}

class KestravUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    zantor::log::SetOutput(nullptr);
    ASSERT_TRUE(thePeers().failure.empty()) << thePeers().failure;
  }
  Peers& P() { return thePeers(); }
};

TEST_F(KestravUdp, DnsOverEveryCarrierPair) {
  auto ended = [&] { return peers::CountOf(P().logOf("v2"), "udp up ended"); };
  const size_t endedBefore = ended();
  for (const char* server : {"v1", "v2"}) {
    for (const auto& c : kCarriers) {
      SCOPED_TRACE(std::string(server) + " " + c.name);
      size_t before = peers::CountOf(P().logOf(server), c.logLine);
      auto s = session(server, c.extra, P().dns);
      ASSERT_TRUE(s) << s.error().Text();
      ASSERT_NO_FATAL_FAILURE(peers::ExpectExampleTestAnswer(*s->pc, P().dns, 10s));
      EXPECT_FALSE(s->pc->Close());
      EXPECT_EQ(peers::CountOf(P().logOf(server), c.logLine), before + 1) << P().logOf(server);
    }
  }
  // Closing the client's end ends the server's side of every flow (a QUIC
  // lane's close datagram is sent first, but the connection's close that
  // follows at once may overtake it).
  const size_t want = endedBefore + std::size(kCarriers);
  peers::WaitUntil([&] { return ended() >= want; });
  EXPECT_EQ(ended(), want) << P().logOf("v2");
}

// A packet whose single datagram fills 1,200 bytes goes whole; one byte
// more goes as 1,100 + the rest; the largest goes as 60 fragments both ways.
TEST_F(KestravUdp, PacketsAtTheFragmentBoundaryAndTheLargest) {
  struct Case {
    const char* server;
    size_t single, fragmented;
  };
  for (const auto& c : {Case{"v1", 1195, 1196}, Case{"v2", 1196, 1197}}) {
    SCOPED_TRACE(c.server);
    auto s = session(c.server, R"(,"up":"udp","down":"udp")", P().echo->Port());
    ASSERT_TRUE(s) << s.error().Text();
    // The largest a UDP socket on IPv4 carries, and the boundary sizes.
    peers::ExpectEchoRoundTrips(c.server, s->pc, P().echo->Port(), {c.single, c.fragmented, 65507});
    std::string log = P().logOf(c.server);
    EXPECT_EQ(peers::CountOf(log, "packet " + std::to_string(c.single) + " bytes"), 0u) << log;
    EXPECT_EQ(peers::CountOf(log, "udp up packet " + std::to_string(c.fragmented) + " bytes in 2 fragments"), 1u);
    EXPECT_EQ(peers::CountOf(log, "udp down packet " + std::to_string(c.fragmented) + " bytes in 2 fragments"), 1u);
    EXPECT_EQ(peers::CountOf(log, "udp up packet 65507 bytes in 60 fragments"), 1u);
    s->pc->Close();

    // 65,535 bytes is more than a UDP socket takes: the echoing server
    // answers it itself.
    std::string echo = std::string(c.server) + "-echo";
    auto e = session(echo, R"(,"up":"udp","down":"udp")", P().echo->Port());
    ASSERT_TRUE(e) << e.error().Text();
    // Version 1 has no empty packets; version 2 carries them.
    std::vector<size_t> sizes{65535, 1};
    if (std::string(c.server) == "v2") sizes.push_back(0);
    peers::ExpectEchoRoundTrips(echo, e->pc, P().echo->Port(), sizes);
    log = P().logOf(echo);
    EXPECT_EQ(peers::CountOf(log, "udp up packet 65535 bytes in 60 fragments"), 1u) << log;
    EXPECT_EQ(peers::CountOf(log, "udp down packet 65535 bytes in 60 fragments"), 1u) << log;
    std::vector<uint8_t> tooBig(65536);
    auto w = e->pc->WriteTo(tooBig, net::Addr::Udp({net::IP::V4(127, 0, 0, 1), P().echo->Port()}));
    EXPECT_EQ(w.err.Text(), std::string(c.server) == "v1" ? "Kestrav UDP packet exceeds 65535 bytes"
                                                          : "KestravV2 UDP packet exceeds 65535 bytes");
    // Over TLS lanes the same packets travel as frames.
    auto t = session(echo, R"(,"up":"tcp","down":"tcp")", P().echo->Port());
    ASSERT_TRUE(t) << t.error().Text();
    peers::ExpectEchoRoundTrips(echo + " tls", t->pc, P().echo->Port(), {65535, 0, 1197});
  }
}

// Under Morph the client's QUIC packets stay at 1,200 bytes, so a packet
// that would fill a 1,200-byte datagram is sent as fragments instead of
// failing.
TEST_F(KestravUdp, MorphFragmentsWhatTheSmallerPacketCannotCarry) {
  auto s = session("v2-morph", R"(,"up":"udp","down":"udp","morph":true,"morph-key":")" + kMorphKey +
                                   R"(","morph-version":2)",
                   P().echo->Port());
  ASSERT_TRUE(s) << s.error().Text();
  peers::ExpectEchoRoundTrips("morph", s->pc, P().echo->Port(), {1196, 1100, 3000});
  std::string log = P().logOf("v2-morph");
  EXPECT_EQ(peers::CountOf(log, "udp up packet 1196 bytes in 2 fragments"), 1u) << log;
}

TEST_F(KestravUdp, FragmentsReorderedRepeatedConflictingOrAmidJunk) {
  for (const char* v : {"v1", "v2"}) {
    for (const char* fault : {"reorder", "dup", "conflict", "junk"}) {
      std::string server = std::string(v) + "-" + fault;
      SCOPED_TRACE(server);
      auto s = session(server, R"(,"up":"udp","down":"udp")", P().echo->Port());
      ASSERT_TRUE(s) << s.error().Text();
      peers::ExpectEchoRoundTrips(server, s->pc, P().echo->Port(), {3000, 10, 65507, 1});
      EXPECT_GE(peers::CountOf(P().logOf(server), std::string("fragments (") + fault + ")"), 2u);
    }
  }
}

// The server first leaves 64 packets incomplete: the client's table is full,
// so a fragmented packet is dropped while single ones still pass, until the
// 64 expire (10 s after they began) and the next fragment clears them. The
// table keeps the runtime's time: the ten seconds pass on a manual clock.
TEST_F(KestravUdp, AFullReassemblyTableDropsNewPacketsUntilItExpires) {
  auto s = session("v2-flood", R"(,"up":"udp","down":"udp")", P().echo->Port());
  ASSERT_TRUE(s) << s.error().Text();
  auto to = net::Addr::Udp({net::IP::V4(127, 0, 0, 1), P().echo->Port()});
  std::vector<uint8_t> big(3000, 7), small(10, 9), buf(70000);
  ASSERT_FALSE(s->pc->WriteTo(big, to).err);
  ASSERT_FALSE(s->pc->WriteTo(small, to).err);
  s->pc->SetReadDeadline(zantor::runtime::DeadlineAfter(8s));
  auto r = s->pc->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The 64 were sent before this answer, so they began before now.
  EXPECT_EQ(r.n, small.size()) << "the 65th packet came through";
  s->pc->SetReadDeadline(zantor::runtime::DeadlineAfter(1s));
  r = s->pc->ReadFrom(buf);
  EXPECT_TRUE(zantor::runtime::Is(r.err, zantor::runtime::ErrDeadlineExceeded)) << r.n;
  ASSERT_EQ(peers::CountOf(P().logOf("v2-flood"), "udp flood sent"), 1u);
  // From now, which is past when the 64 began, 10.5 s on.
  zantor::runtime::ManualClock clock;
  clock.Advance(10500ms);
  ASSERT_FALSE(s->pc->WriteTo(big, to).err);
  // The read's deadline is on the clock that stands still: a watchdog ends
  // the read in real time should the packet never come.
  s->pc->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  std::promise<void> read;
  std::thread watchdog([&clock, done = read.get_future()] {
    if (done.wait_for(30s) != std::future_status::ready) clock.Advance(1min);
  });
  r = s->pc->ReadFrom(buf);
  read.set_value();
  watchdog.join();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, big.size());
  // Ended while the clock still holds: what was armed on it would otherwise
  // run on the real clock, 10.5 s late, and hold up the session's end.
  s->pc->Close();
  clock.Advance(1min);
}

// The packet contract over real lanes towards a UDP peer on loopback.
zantor::runtime::Result<net::nettest::PacketPair> contractPair(const std::string& server, const std::string& extra) {
  if (!thePeers().failure.empty()) return zantor::runtime::Error::New(thePeers().failure);
  auto peer = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!peer) return peer.error();
  auto s = session(server, extra, (*peer)->LocalAddr().addrPort.port);
  if (!s) return s.error();
  return net::nettest::PacketPair{s->pc, *peer, (*peer)->LocalAddr(), s->proxy};
}

ZANTOR_PACKET_CONTRACT(KestravV1StreamFlow, [] { return contractPair("v1", R"(,"up":"tcp","down":"tcp")"); });
ZANTOR_PACKET_CONTRACT(KestravV1DatagramFlow, [] { return contractPair("v1", R"(,"up":"udp","down":"udp")"); });
ZANTOR_PACKET_CONTRACT(KestravV2MuxStreamFlow,
                       [] { return contractPair("v2", R"(,"up":"tcp","down":"tcp","mux":true)"); });
ZANTOR_PACKET_CONTRACT(KestravV2DatagramFlow, [] { return contractPair("v2", R"(,"up":"udp","down":"udp")"); });
ZANTOR_PACKET_CONTRACT(KestravV2PairFlow, [] { return contractPair("v2", R"(,"up":"tcp","down":"udp")"); });

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--peer=", &gPeer}, {"--constants=", &gConstants}});
}
