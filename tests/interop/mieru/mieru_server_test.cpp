// Our multiplexer in its server role, serving the Go peer's client role
// (tests/peers/mierupeer, written from the protocol description): curl
// fetches through the peer's SOCKS5 front, our server finds the user,
// hands the session to a small SOCKS5-form responder of this test, which
// dials the origin. A replayed first segment ends its connection after
// the drain, while the original connection was served.
#include <gtest/gtest.h>

#include <thread>

#include "interop.h"
#include "platform/net/tcp.h"
#include "protocol/mieru/apis/model/model.h"
#include "protocol/mieru/protocol/mux.h"
#include "protocol/mieru/protocol/session.h"
#include "proxy_peers.h"
#include "runtime/io.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
namespace mp = zantor::protocol::mieru::protocol;
namespace model = zantor::protocol::mieru::apis::model;
using namespace std::chrono_literals;

// Runs the multiplexer as a server on a TCP and a UDP loopback port and drives it with separate
// client processes. ServerPeers starts the origin, the server and one client per transport in that
// order, since each client needs the port the server was given. A request runs from curl through a
// client's SOCKS port to the server; the acceptor thread takes the session from Accept and gives
// it a thread in serverTestRespond, which dials the origin and pumps bytes both ways with
// serverTestPipe. Teardown runs against that flow, so that each loop ends before its thread is
// joined.
std::string gOrigin, gPeer;

// Copies a to b until a ends, then half-closes b.
void serverTestPipe(const net::ConnPtr& a, const net::ConnPtr& b) {
  std::vector<uint8_t> buf(32768);
  while (true) {
    auto r = a->Read(buf);
    // Bytes are written before the read's error is looked at, because one Read may return the last
    // data together with the end of the stream.
    if (r.n > 0 && b->Write(std::span(buf).first(r.n)).err) break;
    if (r.err) break;
  }
  // Only the sending side is closed where the connection allows it, so the opposite pipe can still
  // carry a response after the request has ended.
  if (auto* hc = dynamic_cast<net::HalfCloser*>(b.get())) hc->CloseWrite();
  else b->Close();
}

// The responder behind our server: CONNECT to the named destination
// (names resolve to loopback here), answered in SOCKS5 form.
void serverTestRespond(net::ConnPtr s) {
  uint8_t head[3];
  model::AddrSpec dst;
  // The three bytes are version, command and reserved; ReadFromSocks5 takes the address and port
  // that follow. There is no method negotiation before the request.
  if (zantor::runtime::ReadFull(*s, head).err || head[0] != 5 || dst.ReadFromSocks5(*s)) {
    s->Close();
    return;
  }
  const net::IP ip = dst.IP ? *dst.IP : net::IP::V4(127, 0, 0, 1);
  auto origin = net::DialTcp(zantor::runtime::Background(), net::AddrPort{ip, static_cast<uint16_t>(dst.Port)});
  const uint8_t ok[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
  const uint8_t refused[] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
  // Command 1 is CONNECT. Any other command gets the same refusal as a failed dial.
  if (!origin || head[1] != 1) {
    s->Write(refused);
    s->Close();
    return;
  }
  s->Write(ok);
  net::ConnPtr o = *origin;
  // One direction runs on its own thread and the other on this one. Both must finish before the
  // closes below, or the tail of the slower direction would be cut off.
  std::thread up(serverTestPipe, s, o);
  serverTestPipe(o, s);
  up.join();
  s->Close();
  o->Close();
}

struct ServerPeers {
  pp::ScratchDir dir;
  pp::Pki pki;
  uint16_t originHttp = 0, originHttps = 0, socks = 0, udpSocks = 0;
  std::vector<pp::DaemonPtr> daemons;
  std::shared_ptr<mp::Mux> server;
  std::thread acceptor;
  std::vector<std::thread> responders;
  std::string failure, serverAddr, udpServerAddr;

  void Start() {
    pki = pp::MakePki(dir);
    originHttp = pp::FreePort();
    originHttps = pp::FreePort();
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{"/usr/bin/python3", gOrigin, std::to_string(originHttp), std::to_string(originHttps),
                                 pki.cert, pki.key},
        dir.File("origin.log")));
    // A failure is recorded, not thrown, and the log of the daemon just started goes with it.
    if (!pp::WaitTcp(originHttps)) failure = "origin did not start: " + daemons.back()->Log();

    server = mp::Mux::NewMux(false);
    zantor::protocol::mieru::appctl::User alice, bob;
    alice.name = "alice";
    alice.password = "s3cret";
    bob.name = "bob";
    bob.password = "other";
    mp::UnderlayProperties ep, udpEp;
    ep.localAddr = net::Addr::Tcp(*net::AddrPort::Parse("127.0.0.1:0"));
    udpEp.transport = mp::TransportProtocol::UDPTransport;
    udpEp.localAddr = net::Addr::Udp(*net::AddrPort::Parse("127.0.0.1:0"));
    // The client logs in as alice, who stands second behind bob, so a server that tried only its
    // first user would fail these tests.
    server->SetEndpoints({ep, udpEp}).SetServerUsers({bob, alice});
    if (auto e = server->Start()) {
      failure = "server: " + e.Text();
      return;
    }
    // Both endpoints asked for port 0, so the real ports are known only after Start. The
    // conditional picks which string is assigned, by network.
    for (const auto& a : server->ListenAddrs()) (a.network == "udp" ? udpServerAddr : serverAddr) = a.String();
    acceptor = std::thread([this] {
      while (true) {
        auto s = server->Accept();
        if (!s) return;
        // Only the acceptor thread appends here; the destructor reads the vector after joining
        // that thread, so no lock is needed.
        responders.emplace_back(serverTestRespond, *s);
      }
    });

    socks = pp::FreePort();
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{gPeer, "client", "-server", serverAddr, "-user", "alice", "-password", "s3cret",
                                 "-listen", "127.0.0.1:" + std::to_string(socks)},
        dir.File("client.log")));
    // The check for an empty failure keeps the first cause, and saves waiting for a client whose
    // origin is already missing.
    if (failure.empty() && !pp::WaitTcp(socks)) failure = "Go client did not start: " + daemons.back()->Log();
    udpSocks = pp::FreePort();
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{gPeer, "client", "-server", udpServerAddr, "-user", "alice", "-password", "s3cret",
                                 "-listen", "127.0.0.1:" + std::to_string(udpSocks), "-udp", "1"},
        dir.File("udp-client.log")));
    // The wait is for TCP here too: only the link to the server is UDP, while the SOCKS front
    // still listens on TCP.
    if (failure.empty() && !pp::WaitTcp(udpSocks)) failure = "Go UDP client did not start: " + daemons.back()->Log();
  }
  ~ServerPeers() {
    // The order matters: the clients go first, then Close makes Accept fail and ends the acceptor,
    // and only then is the responder list final and can be joined. After a failed server start the
    // acceptor was never launched, hence the joinable test.
    daemons.clear();
    if (server) server->Close();
    if (acceptor.joinable()) acceptor.join();
    for (auto& t : responders) t.join();
  }
};

ServerPeers* gPeers = nullptr;
using MieruServerRole = peers::PeersTest<ServerPeers, &gPeers>;

// Over TCP and over UDP (the Go client's UDP underlay against our server
// packet underlay).
TEST_F(MieruServerRole, ServesTheGoClient) {
  for (uint16_t socks : {P().socks, P().udpSocks}) {
    SCOPED_TRACE(socks == P().socks ? "TCP" : "UDP");
    for (const char* host : {"127.0.0.1", "localhost"}) {
      const std::string url = std::string("http://") + host + ":" + std::to_string(P().originHttp) + "/server-role";
      auto r = pp::Run({"/usr/bin/curl", "-sS", "-m", "20", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks), url},
                       "", {}, 30s);
      EXPECT_EQ(r.exitCode, 0) << url << ": " << r.out;
      EXPECT_NE(r.out.find("/server-role"), std::string::npos) << url << ": " << r.out;
    }
    // A body of 3 MB comes back whole.
    auto big = pp::Run({"/usr/bin/curl", "-sS", "-m", "60", "-o", "/dev/null", "-w", "%{size_download}",
                        "--socks5-hostname", "127.0.0.1:" + std::to_string(socks),
                        "http://127.0.0.1:" + std::to_string(P().originHttp) + "/big?n=3000000"},
                       "", {}, 90s);
    // The body goes to /dev/null and curl prints just the byte count, so the output must equal the
    // number exactly.
    EXPECT_EQ(big.out, "3000000");
  }
}

TEST_F(MieruServerRole, ReplayedFirstSegmentEndsItsConnection) {
  auto r = pp::Run({gPeer, "replay", "-server", P().serverAddr, "-user", "alice", "-password", "s3cret"}, "", {},
                   120s);
  // All three lines are needed: the first proves that the segment was valid when fresh, the others
  // that its copy was closed without a byte in reply.
  EXPECT_NE(r.out.find("first: accepted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("replay: closed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", 0 bytes back"), std::string::npos) << r.out;
}

// The password is alice's real one, so only the unknown name can be the reason for the refusal.
TEST_F(MieruServerRole, UnknownUserIsNotServed) {
  auto r = pp::Run({gPeer, "replay", "-server", P().serverAddr, "-user", "mallory", "-password", "s3cret"}, "", {},
                   120s);
  EXPECT_NE(r.out.find("first: refused"), std::string::npos) << r.out;
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--origin=", &gOrigin}, {"--peer=", &gPeer}});
}
