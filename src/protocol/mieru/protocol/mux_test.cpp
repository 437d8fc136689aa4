/*
 * Runs client and server multiplexers against each other on loopback sockets. A server fixture
 * listens on port 0, and the address it got is what the client fixture dials through test dialers
 * that open real sockets. In the full-path tests a session goes from DialContext and Write on the
 * client to Accept on the server, and reads carry deadlines, so a lost answer fails the test
 * instead of hanging it. The other tests look at one side alone: listed addresses, failed task
 * starts and the errors of Start.
 */
#include "protocol/mieru/protocol/mux.h"

#include <gtest/gtest.h>

#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "protocol/mieru/protocol/session.h"
#include "protocol/mieru/trafficpattern/trafficpattern.h"
#include "runtime/io.h"
#include "runtime/task.h"

#include <set>
#include <thread>

namespace zantor::protocol::mieru::protocol {
namespace {

using namespace std::chrono_literals;

class muxTestDialer final : public apis::common::Dialer {
 public:
  runtime::Result<net::ConnPtr> DialContext(const runtime::Context& ctx, std::string_view,
                                            std::string_view address) override {
    auto ap = net::AddrPort::Parse(address);
    if (!ap) return runtime::Error::New("not an address");
    auto c = net::DialTcp(ctx, *ap);
    if (!c) return c.error();
    return net::ConnPtr(*c);
  }
};

class muxTestPacketDialer final : public apis::common::PacketDialer {
 public:
  // The requested network and addresses are ignored: each call binds a new loopback socket on a
  // port the system picks.
  runtime::Result<net::PacketConnPtr> ListenPacket(const runtime::Context&, std::string_view, std::string_view,
                                                   std::string_view) override {
    auto pc = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!pc) return pc.error();
    return net::PacketConnPtr(*pc);
  }
};

appctl::User muxTestUser(const std::string& name, std::vector<appctl::Quota> quotas = {}) {
  appctl::User u;
  u.name = name;
  // The password follows from the name, so a test can build the same user twice, once for the
  // server and once for the client, and both get the same credential.
  u.password = "pw-" + name;
  u.quotas = std::move(quotas);
  return u;
}

struct muxTestServer {
  std::shared_ptr<Mux> server = Mux::NewMux(false);
  net::Addr addr;
  explicit muxTestServer(std::vector<appctl::User> users, TransportProtocol t = TransportProtocol::TCPTransport) {
    UnderlayProperties ep;
    ep.transport = t;
    const auto any = *net::AddrPort::Parse("127.0.0.1:0");
    ep.localAddr = t == TransportProtocol::TCPTransport ? net::Addr::Tcp(any) : net::Addr::Udp(any);
    server->SetEndpoints({ep}).SetServerUsers(users);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // Start is only noted here; with no address listed, at(0) then throws.
    EXPECT_FALSE(server->Start());
    addr = server->ListenAddrs().at(0);
  }
  ~muxTestServer() { server->Close(); }
};

std::shared_ptr<Mux> muxTestClient(const net::Addr& server, const appctl::User& u, int factor) {
  auto m = Mux::NewMux(true);
  UnderlayProperties ep;
  ep.remoteAddr = server;
  ep.transport = server.network == "udp" ? TransportProtocol::UDPTransport : TransportProtocol::TCPTransport;
  m->SetDialer(std::make_shared<muxTestDialer>()).SetPacketDialer(std::make_shared<muxTestPacketDialer>());
  m->SetEndpoints({ep});
  m->SetTrafficPattern(*trafficpattern::NewConfig(nullptr));
  // The client is given the hashed credential, made by the same function the registry uses for its
  // users, not the password text.
  m->SetClientUserNamePassword(*u.name, *HashedUserPassword(u)).SetClientMultiplexFactor(factor);
  return m;
}

// The accept loops of a server's endpoints start at once, each adding its
// address: every endpoint is listed once, with the port it got.
TEST(MieruMuxServer, ListsTheAddressOfEveryEndpoint) {
  auto server = Mux::NewMux(false);
  std::vector<UnderlayProperties> eps;
  const auto any = *net::AddrPort::Parse("127.0.0.1:0");
  for (int i = 0; i < 4; i++) {
    UnderlayProperties tcp, udp;
    tcp.localAddr = net::Addr::Tcp(any);
    udp.transport = TransportProtocol::UDPTransport;
    udp.localAddr = net::Addr::Udp(any);
    eps.push_back(tcp);
    eps.push_back(udp);
  }
  server->SetEndpoints(eps).SetServerUsers({muxTestUser("alice")});
  ASSERT_FALSE(server->Start());
  // TCP and UDP may get the same port number, so each has its own set. Four distinct addresses in
  // each set and eight in the list leave no room for a duplicate.
  std::set<std::string> tcp, udp;
  for (const auto& a : server->ListenAddrs()) {
    EXPECT_NE(a.addrPort.port, 0) << a.String();
    (a.network == "udp" ? udp : tcp).insert(a.String());
  }
  EXPECT_EQ(tcp.size(), 4u);
  EXPECT_EQ(udp.size(), 4u);
  EXPECT_EQ(server->ListenAddrs().size(), 8u);
  server->Close();
}

// Our client multiplexer against our server multiplexer, over TCP and over
// UDP: sessions of two users over one underlay each reach Accept with their
// bytes, and answers travel back.
TEST(MieruMuxServer, ServesSessionsOfItsUsers) {
  // Four rounds, each with its own server and client. Bob is second in the user list, so his
  // rounds fail if only the first user can be found.
  for (auto t : {TransportProtocol::TCPTransport, TransportProtocol::UDPTransport})
  for (const char* name : {"bob", "alice"}) {
    SCOPED_TRACE(std::string(name) + " over " + ToString(t));
    muxTestServer srv({muxTestUser("alice"), muxTestUser("bob")}, t);
    auto client = muxTestClient(srv.addr, muxTestUser(name), 1);
    auto c = client->DialContext(runtime::Background());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_FALSE((*c)->Write(runtime::AsBytes("hello")).err);
    auto s = srv.server->Accept();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    uint8_t buf[5];
    (*s)->SetReadDeadline(runtime::DeadlineAfter(10s));
    ASSERT_FALSE(runtime::ReadFull(**s, buf).err);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
    ASSERT_FALSE((*s)->Write(runtime::AsBytes("world")).err);
    (*c)->SetReadDeadline(runtime::DeadlineAfter(10s));
    ASSERT_FALSE(runtime::ReadFull(**c, buf).err);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "world");
    (*c)->Close();
    (*s)->Close();
    client->Close();
  }
}

// A user who has used up the quota gets the session closed at open.
TEST(MieruMuxServer, RefusesAUserOverQuota) {
  const std::string name = "quota-" + std::to_string(::getpid());
  // The quota fields are days, then megabytes: 0 megabytes in 1 day, so the traffic of the first
  // session exceeds it.
  muxTestServer srv({muxTestUser(name, {appctl::Quota{1, 0}})});
  auto client = muxTestClient(srv.addr, muxTestUser(name), 1);
  // The first session is measured: 2 MiB up.
  auto c = client->DialContext(runtime::Background());
  ASSERT_TRUE(c.ok());
  std::vector<uint8_t> big(2 << 20, 'x');
  ASSERT_FALSE((*c)->Write(runtime::AsBytes("first")).err);
  auto s = srv.server->Accept();
  ASSERT_TRUE(s.ok());
  // The server side is read while the client writes, so that the large write is not left waiting
  // for a reader. The count ends at 2097152 + 5 bytes, the 5 being the word "first", and an error
  // or the deadline also ends the loop.
  std::thread drain([s = *s] {
    std::vector<uint8_t> buf(65536);
    size_t total = 0;
    s->SetReadDeadline(runtime::DeadlineAfter(30s));
    while (total < (2u << 20) + 5) {
      auto r = s->Read(buf);
      if (r.err) break;
      total += r.n;
    }
  });
  ASSERT_FALSE((*c)->Write(big).err);
  // Waiting for the reader before the second dial puts the 2 MiB through the server session before
  // the quota is looked at again.
  drain.join();
  (*c)->Close();
  // The next session is closed by the server before any answer.
  auto c2 = client->DialContext(runtime::Background());
  ASSERT_TRUE(c2.ok());
  ASSERT_FALSE((*c2)->Write(runtime::AsBytes("again")).err);
  uint8_t b[1];
  (*c2)->SetReadDeadline(runtime::DeadlineAfter(10s));
  auto r = (*c2)->Read(b);
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrEOF)) << r.err.Text();
  client->Close();
}

// An underlay whose event loop cannot start is never handed a session: the
// dial fails with the reason, and the next dial starts afresh. The server
// address is a listener that never accepts (TCP) or nobody (UDP): no peer
// starts tasks of its own meanwhile.
TEST(MieruMuxClient, UnderlayWithoutItsLoopTakesNoSession) {
  auto silent = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(silent.ok());
  for (const net::Addr& server :
       {net::Addr::Tcp((*silent)->Addr()), net::Addr::Udp(*net::AddrPort::Parse("127.0.0.1:9"))}) {
    SCOPED_TRACE(server.network);
    auto client = muxTestClient(server, muxTestUser("alice"), 1);
    // Set right before the dial, so that the failure falls on a task the dial starts. The count of
    // 1 leaves the second dial unaffected.
    runtime::detail::FailNextGoForTesting(1);
    auto c = client->DialContext(runtime::Background());
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(runtime::Is(c.error(), runtime::ErrNoTask)) << c.error().Text();
    // The same client is used again, so this also fails if the broken underlay were still offered
    // for reuse.
    auto again = client->DialContext(runtime::Background());
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ((*again)->State(), sessionState::ATTACHED);
    client->Close();
  }
  (*silent)->Close();
}

TEST(MieruMuxServer, StartRefusals) {
  // This server lacks both users and endpoints; the expected text shows that users are checked
  // first.
  auto noUsers = Mux::NewMux(false);
  EXPECT_EQ(noUsers->Start().Text(), "no user found");
  auto noEndpoints = Mux::NewMux(false);
  noEndpoints->SetServerUsers({muxTestUser("a")});
  EXPECT_EQ(noEndpoints->Start().Text(), "no server listening endpoint found");
  auto busy = Mux::NewMux(false);
  // The listener stays open while busy starts, so its port is in use and the bind fails.
  auto taken = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(taken.ok());
  UnderlayProperties ep;
  ep.localAddr = net::Addr::Tcp((*taken)->Addr());
  busy->SetServerUsers({muxTestUser("a")}).SetEndpoints({ep});
  auto err = busy->Start();
  EXPECT_NE(err.Text().find("mux server listener failed"), std::string::npos) << err.Text();
  EXPECT_TRUE(runtime::Is(busy->Accept().error(), runtime::ErrEOF));  // closed by the failed start
  EXPECT_EQ(Mux::NewMux(true)->Start().Text(), "INVALID OPERATION");
}

}  // namespace
}  // namespace zantor::protocol::mieru::protocol
