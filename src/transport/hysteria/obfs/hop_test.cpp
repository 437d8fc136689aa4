/*
 * Checks the port list parser against a table, and the hopping connection over real UDP sockets on
 * the loopback address. HopFixture plays the server and records each socket the connection opens,
 * so a test can tell which one sent a datagram and can answer to an older one. One test hops by
 * hand and follows the sockets' lifetimes, another lets a manual clock drive the hop task, and the
 * last part runs the shared packet connection contract on the same fixture.
 */
#include "transport/hysteria/obfs/hop.h"

#include <gtest/gtest.h>

#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/udp.h"

namespace zantor::transport::hysteria::obfs {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system choose a free port, so the sockets of one test do not collide.
std::shared_ptr<net::UdpConn> hopUdp() { return *net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0")); }

TEST(HysteriaHop, ParsePorts) {
  struct Case {
    // A null err marks a text that must parse; otherwise err is the exact error text and want is
    // not looked at.
    const char* text;
    std::vector<uint16_t> want;
    const char* err;
  } cases[] = {
      {"443", {443}, nullptr},
      {"1000-1002,443", {1000, 1001, 1002, 443}, nullptr},
      {"1002-1000", {1000, 1001, 1002}, nullptr},
      {"5,5", {5, 5}, nullptr},
      {"1-1,65535", {1, 65535}, nullptr},
      // Port 0 is no server port.
      {"0-0,65535", {}, "invalid port range"},
      {"0", {}, "invalid port"},
      {"1-2-3", {}, "invalid port range"},
      {"a-5", {}, "invalid port range"},
      {"5-", {}, "invalid port range"},
      {"", {}, "invalid port"},
      {"443,", {}, "invalid port"},
      {"70000", {}, "invalid port"},
      {" 443", {}, "invalid port"},
  };
  for (const auto& c : cases) {
    auto r = parsePorts(c.text);
    if (c.err) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.err) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

// A hopping connection whose sockets the test sees.
struct HopFixture {
  std::shared_ptr<net::UdpConn> server = hopUdp();
  std::vector<std::shared_ptr<net::UdpConn>> sockets;
  // The hop task calls the listen callback from its own task while the test reads the count, so
  // both take this lock.
  std::mutex mu;
  // Declared last and so released first, while the sockets and the lock used by its listen
  // callback still exist.
  net::PacketConnPtr conn;

  // Ports: the server's, and second's when given.
  explicit HopFixture(runtime::Duration interval = {}, const std::shared_ptr<net::UdpConn>& second = nullptr) {
    std::string ports = std::to_string(server->LocalAddr().addrPort.port);
    if (second) ports += "," + std::to_string(second->LocalAddr().addrPort.port);
    auto c = NewObfsUDPHopClientPacketConn("server.test:443", net::IP::V4(127, 0, 0, 1), ports, interval, nullptr,
                                           [this]() -> runtime::Result<net::PacketConnPtr> {
                                             auto s = hopUdp();
                                             std::lock_guard lk(mu);
                                             sockets.push_back(s);
                                             return net::PacketConnPtr(s);
                                           });
    conn = *c;
    // A datagram that goes missing then ends in an error after ten seconds instead of a hang.
    conn->SetReadDeadline(runtime::DeadlineAfter(10s));
    server->SetReadDeadline(runtime::DeadlineAfter(10s));
  }
  ObfsUDPHopClientPacketConn& hop() { return static_cast<ObfsUDPHopClientPacketConn&>(*conn); }
  size_t count() {
    std::lock_guard lk(mu);
    return sockets.size();
  }
  std::string read() {
    std::vector<uint8_t> buf(100);
    auto r = conn->ReadFrom(buf);
    if (r.err) return "error: " + r.err.Text();
    EXPECT_EQ(r.addr, net::Addr::Named("udp-hop", "server.test:443"));
    return std::string(buf.begin(), buf.begin() + r.n);
  }
  // Where the server saw the client's last write come from.
  net::Addr lastSource() {
    std::vector<uint8_t> buf(100);
    // The empty address shows that the destination comes from the connection and not from the
    // caller.
    EXPECT_FALSE(conn->WriteTo(runtime::AsBytes("ping"), net::Addr{}).err);
    auto r = server->ReadFrom(buf);
    EXPECT_FALSE(r.err);
    return r.addr;
  }
};

// The zero interval starts no hop task, so sockets change only at the calls to Hop below.
TEST(HysteriaHop, PreviousSocketIsReadForOneMoreInterval) {
  HopFixture f;
  ASSERT_EQ(f.count(), 1u);
  EXPECT_EQ(f.lastSource(), f.sockets[0]->LocalAddr());
  f.hop().Hop();
  ASSERT_EQ(f.count(), 2u);
  EXPECT_EQ(f.lastSource(), f.sockets[1]->LocalAddr());
  // The first socket is still read after one hop.
  ASSERT_FALSE(f.server->WriteTo(runtime::AsBytes("old"), f.sockets[0]->LocalAddr()).err);
  EXPECT_EQ(f.read(), "old");
  f.hop().Hop();
  // After the second it is closed; the second socket is still read.
  ASSERT_FALSE(f.server->WriteTo(runtime::AsBytes("lost"), f.sockets[0]->LocalAddr()).err);
  // Sent after "lost": if the first socket were still read, "lost" could turn up in place of "mid"
  // or "new".
  ASSERT_FALSE(f.server->WriteTo(runtime::AsBytes("mid"), f.sockets[1]->LocalAddr()).err);
  EXPECT_EQ(f.read(), "mid");
  ASSERT_FALSE(f.server->WriteTo(runtime::AsBytes("new"), f.sockets[2]->LocalAddr()).err);
  EXPECT_EQ(f.read(), "new");

  ASSERT_FALSE(f.conn->Close());
  // A second Close does nothing and reports no error.
  EXPECT_FALSE(f.conn->Close());
  EXPECT_TRUE(runtime::Is(f.conn->WriteTo(runtime::AsBytes("x"), net::Addr{}).err, runtime::ErrClosed));
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(runtime::Is(f.conn->ReadFrom(buf).err, runtime::ErrClosed));
}

TEST(HysteriaHop, WritesGoToTheChosenPortAndHopsFollowTheInterval) {
  auto other = hopUdp();
  // Made before the fixture, whose deadlines and hop wait are to follow it.
  runtime::ManualClock clock;
  HopFixture f(10s, other);
  for (int i = 0; i < 4; ++i) {
    // Socket deadlines follow the manual clock: set them anew each round.
    f.server->SetReadDeadline(runtime::DeadlineAfter(1h));
    other->SetReadDeadline(runtime::DeadlineAfter(1h));
    // The count grows inside the listen callback, while Hop still holds its lock. CurrentPort
    // waits for that lock, so from the second round on it sees the port chosen by the finished
    // hop.
    uint16_t port = f.hop().CurrentPort();
    // Neither server socket has this address, so an arrival proves that the connection ignores it.
    ASSERT_FALSE(f.conn->WriteTo(runtime::AsBytes("w"), net::Addr::Udp({net::IP::V4(10, 0, 0, 1), 9})).err);
    auto& to = port == f.server->LocalAddr().addrPort.port ? f.server : other;
    std::vector<uint8_t> buf(10);
    EXPECT_FALSE(to->ReadFrom(buf).err) << "round " << i;
    // The hop task opens one more socket once an interval has passed (it
    // may start its wait after a move of the clock, so move it until then).
    size_t before = f.count();
    EXPECT_TRUE(net::nettest::AdvanceUntil(clock, 10s, [&] { return f.count() > before; }, "the next hop"))
        << "round " << i;
  }
}

runtime::Result<net::nettest::PacketPair> hy1HopPair() {
  auto f = std::make_shared<HopFixture>();
  // The fixture's ten-second deadlines are lifted so that they cannot cut into the contract's own
  // waits. The pair is given f as well, which keeps the listen callback's target alive.
  f->conn->SetReadDeadline(runtime::kNoDeadline);
  f->server->SetReadDeadline(runtime::kNoDeadline);
  return net::nettest::PacketPair{f->conn, f->server, f->server->LocalAddr(), f};
}

ZANTOR_PACKET_CONTRACT(HysteriaHopConn, hy1HopPair);

}  // namespace
}  // namespace zantor::transport::hysteria::obfs
