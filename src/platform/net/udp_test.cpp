#include "platform/net/udp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

namespace zantor::platform::net {
namespace {

using namespace std::chrono_literals;

TEST(Udp, RoundTripWithReadDeadline) {
  auto server = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  auto client = *DialUdp(server->LocalAddr().addrPort);
  ASSERT_FALSE(client->Write(runtime::AsBytes("ping")).err);

  uint8_t buf[64];
  server->SetReadDeadline(runtime::DeadlineAfter(5s));
  auto got = server->ReadFrom(buf);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(std::string(buf, buf + got.n), "ping");
  EXPECT_EQ(got.addr.String(), client->LocalAddr().String());
  ASSERT_FALSE(server->WriteTo(runtime::AsBytes("pong"), got.addr).err);

  client->SetReadDeadline(runtime::DeadlineAfter(5s));
  auto r = client->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, buf + r.n), "pong");

  // Nothing more arrives: the deadline ends the wait.
  server->SetReadDeadline(runtime::DeadlineAfter(20ms));
  got = server->ReadFrom(buf);
  EXPECT_TRUE(Is(got.err, runtime::ErrDeadlineExceeded));
}

TEST(Udp, WriteToNeedsAnIPAddress) {
  auto c = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  EXPECT_TRUE(c->WriteTo(runtime::AsBytes("x"), Addr::Named("udp", "example.com:53")).err);
}


// New UDP sockets ask for a receive buffer that holds a burst of datagrams,
// as large as the system allows (it reports twice what it grants).
TEST(Udp, NewSocketsHoldABurst) {
  long most = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%ld", &most) != 1) most = 0;
    std::fclose(f);
  }
  ASSERT_GT(most, 0);
  const long want = 2 * std::min<long>(kUdpReceiveBuffer, most);
  auto pc = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(pc);
  int got = 0;
  socklen_t len = sizeof got;
  ASSERT_EQ(::getsockopt((*pc)->Fd(), SOL_SOCKET, SO_RCVBUF, &got, &len), 0);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zantor::platform::net
