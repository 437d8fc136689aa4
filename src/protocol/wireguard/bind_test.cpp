#include "protocol/wireguard/bind.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "component/dialer/dialer.h"
#include "component/slowdown/dialer.h"
#include "platform/net/udp.h"

namespace zantor::protocol::wireguard {
namespace {

using namespace std::chrono_literals;
namespace net = platform::net;

// A UDP server on 127.0.0.1 and a bind towards it through the engine's
// dialer (behind the slow-down dialer, as the adapter builds it).
struct BindFixture {
  std::shared_ptr<net::UdpConn> server = *net::ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  std::shared_ptr<ClientBind> bind;
  std::vector<platform::wireguard::ReceiveFunc> fns;

  explicit BindFixture(bool connect = true, bool parseReserved = true, Reserved reserved = {}) {
    ClientBind::Options o;
    auto engine = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer({}));
    o.dialer = std::make_shared<component::dialer::DialAndListen>(
        std::make_shared<component::slowdown::SlowDownDialer>(engine, component::slowdown::SlowDown::New()));
    o.connect = connect;
    o.connectAddr = server->LocalAddr().addrPort;
    o.reserved = reserved;
    o.parseReserved = parseReserved;
    bind = std::make_shared<ClientBind>(o);
    fns = bind->Open(0)->first;
    server->SetReadDeadline(runtime::DeadlineAfter(5s));
  }
  ~BindFixture() {
    bind->Close();
    server->Close();
  }
  platform::wireguard::EndpointPtr serverEndpoint() { return *bind->ParseEndpoint(server->LocalAddr().String()); }

  // Sends d through the bind and returns what the server got, and from
  // where.
  std::pair<std::vector<uint8_t>, net::Addr> roundTo(std::vector<uint8_t> d,
                                                     platform::wireguard::EndpointPtr ep = nullptr) {
    std::span<uint8_t> s(d);
    EXPECT_FALSE(bind->Send({&s, 1}, ep ? ep : serverEndpoint()));
    uint8_t buf[256];
    auto r = server->ReadFrom(buf);
    EXPECT_FALSE(r.err) << r.err.Text();
    return {std::vector<uint8_t>(buf, buf + r.n), r.addr};
  }
  // What the bind's receive function gives for a datagram the server sends.
  std::pair<std::vector<uint8_t>, platform::wireguard::EndpointPtr> receive(std::vector<uint8_t> d, const net::Addr& to) {
    EXPECT_FALSE(server->WriteTo(d, to).err);
    uint8_t buf[256];
    std::span<uint8_t> s(buf);
    size_t size = 0;
    platform::wireguard::EndpointPtr ep;
    auto n = fns[0]({&s, 1}, {&size, 1}, {&ep, 1});
    EXPECT_TRUE(n.ok() && *n == 1);
    return {std::vector<uint8_t>(buf, buf + size), ep};
  }
};

TEST(ClientBind, WritesReservedBytesIntoDatagramsLongerThanThree) {
  BindFixture f(true, true, {1, 2, 3});
  auto [got, from] = f.roundTo({4, 0, 0, 0, 9});
  EXPECT_EQ(got, (std::vector<uint8_t>{4, 1, 2, 3, 9}));
  auto [short3, _] = f.roundTo({4, 0, 0});
  EXPECT_EQ(short3, (std::vector<uint8_t>{4, 0, 0}));
  // And clears them in what comes back; the source is the server.
  auto [in, ep] = f.receive({4, 7, 7, 7, 5}, from);
  EXPECT_EQ(in, (std::vector<uint8_t>{4, 0, 0, 0, 5}));
  EXPECT_EQ(ep->DstToString(), f.server->LocalAddr().String());
  auto [in3, ep3] = f.receive({4, 7, 7}, from);
  EXPECT_EQ(in3, (std::vector<uint8_t>{4, 7, 7}));
}

TEST(ClientBind, PerEndpointReservedBytesWin) {
  BindFixture f(false, true, {1, 2, 3});
  f.bind->SetReservedForEndpoint(f.server->LocalAddr().addrPort, {7, 8, 9});
  EXPECT_EQ(f.roundTo({4, 0, 0, 0}).first, (std::vector<uint8_t>{4, 7, 8, 9}));
  // Another endpoint (a second server) gets the default.
  auto other = *net::ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  other->SetReadDeadline(runtime::DeadlineAfter(5s));
  std::vector<uint8_t> d = {4, 0, 0, 0};
  std::span<uint8_t> s(d);
  ASSERT_FALSE(f.bind->Send({&s, 1}, *f.bind->ParseEndpoint(other->LocalAddr().String())));
  uint8_t buf[16];
  auto r = other->ReadFrom(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + r.n), (std::vector<uint8_t>{4, 1, 2, 3}));
  f.bind->ResetReservedForEndpoint();
  EXPECT_EQ(f.roundTo({4, 0, 0, 0}).first, (std::vector<uint8_t>{4, 1, 2, 3}));
}

TEST(ClientBind, WithoutReservedHandlingDatagramsPassUnchanged) {
  BindFixture f(true, false, {1, 2, 3});
  auto [got, from] = f.roundTo({4, 5, 6, 7, 8});
  EXPECT_EQ(got, (std::vector<uint8_t>{4, 5, 6, 7, 8}));
  EXPECT_EQ(f.receive({4, 5, 6, 7}, from).first, (std::vector<uint8_t>{4, 5, 6, 7}));
}

TEST(ClientBind, ANewServerAddressRedialsAndTheSameOneKeepsTheSocket) {
  BindFixture f;
  auto [_, first] = f.roundTo({1, 0, 0, 0});
  f.bind->SetConnectAddr(f.server->LocalAddr().addrPort);
  EXPECT_EQ(f.roundTo({1, 0, 0, 0}).second, first);  // same socket, same source port
  auto other = *net::ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  other->SetReadDeadline(runtime::DeadlineAfter(5s));
  f.bind->SetConnectAddr(other->LocalAddr().addrPort);
  std::vector<uint8_t> d = {1, 0, 0, 0};
  std::span<uint8_t> s(d);
  // Connected mode ignores the endpoint: the datagram goes to the new server.
  ASSERT_FALSE(f.bind->Send({&s, 1}, f.serverEndpoint()));
  uint8_t buf[16];
  EXPECT_FALSE(other->ReadFrom(buf).err);
}

TEST(ClientBind, AnUnreachablePortReportedByICMPKeepsTheSocket) {
  // The server's socket is connected elsewhere at first, so the kernel
  // answers our datagrams with "port unreachable", as for a server that is
  // not listening yet; the error reaches the bind's reader.
  BindFixture f;
  auto [_, first] = f.roundTo({1, 0, 0, 0});
  auto connectServerTo = [&](uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(f.server->Fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  };
  ASSERT_EQ(connectServerTo(9), 0);
  std::vector<uint8_t> d = {1, 0, 0, 0};
  std::span<uint8_t> s(d);
  ASSERT_FALSE(f.bind->Send({&s, 1}, f.serverEndpoint()));
  uint8_t buf[64];
  std::span<uint8_t> bs(buf);
  size_t size = 0;
  platform::wireguard::EndpointPtr ep;
  auto n = f.fns[0]({&bs, 1}, {&size, 1}, {&ep, 1});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  // The server takes our datagrams again: three in one call (an
  // initiation's junk) all leave, from the socket the bind had.
  ASSERT_EQ(connectServerTo(first.addrPort.port), 0);
  std::vector<uint8_t> j1 = {2, 0, 0, 0}, j2 = {3, 0, 0, 0}, j3 = {4, 0, 0, 0};
  std::span<uint8_t> three[] = {j1, j2, j3};
  ASSERT_FALSE(f.bind->Send(three, f.serverEndpoint()));
  for (uint8_t want : {2, 3, 4}) {
    auto r = f.server->ReadFrom(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(buf[0], want);
    EXPECT_EQ(r.addr, first);
  }
}

TEST(ClientBind, CloseEndsReceivingAndSending) {
  BindFixture f;
  (void)f.roundTo({1, 0, 0, 0});
  // A read with nothing to read: Close ends it, whether it finds it waiting
  // or about to start.
  std::atomic<bool> reading{false};
  runtime::Result<size_t> r = runtime::Error::New("not read");
  std::thread reader([&] {
    uint8_t buf[64];
    std::span<uint8_t> s(buf);
    size_t size;
    platform::wireguard::EndpointPtr ep;
    reading = true;
    r = f.fns[0]({&s, 1}, {&size, 1}, {&ep, 1});
  });
  while (!reading) std::this_thread::yield();
  f.bind->Close();
  reader.join();
  EXPECT_FALSE(r.ok());
  std::vector<uint8_t> d = {1, 0, 0, 0};
  std::span<uint8_t> ds(d);
  EXPECT_TRUE(f.bind->Send({&ds, 1}, f.serverEndpoint()));
  // Opening again makes it usable.
  f.fns = f.bind->Open(0)->first;
  EXPECT_EQ(f.roundTo({1, 0, 0, 0}).first.size(), 4u);
}

TEST(ClientBind, EndpointBytesAreTheAddressThenThePortLowByteFirst) {
  Endpoint e(*AddrPort::Parse("10.1.2.3:51820"));
  EXPECT_EQ(e.DstToBytes(), (std::vector<uint8_t>{10, 1, 2, 3, 0x6c, 0xca}));
  Endpoint e6(*AddrPort::Parse("[fd00::1]:1"));
  EXPECT_EQ(e6.DstToBytes().size(), 18u);
  EXPECT_EQ(e6.DstToString(), "[fd00::1]:1");
}

}  // namespace
}  // namespace zantor::protocol::wireguard
