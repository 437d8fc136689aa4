#include "platform/net/udp.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zantor::platform::net
