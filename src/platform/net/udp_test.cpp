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

// Datagrams in batches: runs of equal sizes with a shorter one between go
// out in one call (segmented where the kernel offers it) and still arrive
// one by one, whole and in order; a batch read takes what is waiting and
// marks a datagram longer than its slot as cut.
TEST(Udp, BatchesKeepDatagramsApart) {
  auto a = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  auto b = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  std::vector<std::vector<uint8_t>> sent;
  for (size_t size : {1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 500, 1200, 1200, 1200, 7}) {
    sent.emplace_back(size, uint8_t(sent.size() + 1));
  }
  std::vector<std::span<const uint8_t>> views(sent.begin(), sent.end());
  auto w = a->WriteBatch(views, b->LocalAddr());
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.sent, sent.size());

  std::vector<uint8_t> space(16 * 2048);
  std::vector<BatchPacketConn::Message> slots(16);
  for (size_t i = 0; i < slots.size(); i++) slots[i].buf = std::span(space).subspan(i * 2048, 2048);
  b->SetReadDeadline(runtime::DeadlineAfter(10s));
  size_t got = 0;
  while (got < sent.size()) {
    auto r = b->ReadBatch(slots);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    for (size_t i = 0; i < *r; i++, got++) {
      ASSERT_LT(got, sent.size());
      EXPECT_FALSE(slots[i].truncated);
      EXPECT_EQ(slots[i].from, a->LocalAddr().addrPort);
      EXPECT_TRUE(std::equal(sent[got].begin(), sent[got].end(), slots[i].buf.begin(), slots[i].buf.begin() + slots[i].n) &&
                  slots[i].n == sent[got].size())
          << "datagram " << got;
    }
  }

  std::vector<uint8_t> big(3000, 9);
  ASSERT_FALSE(a->WriteTo(big, b->LocalAddr()).err);
  auto r = b->ReadBatch(slots);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, 1u);
  EXPECT_TRUE(slots[0].truncated);
  EXPECT_EQ(slots[0].n, 2048u);

  // Nothing more: the deadline ends the wait, as for ReadFrom.
  b->SetReadDeadline(runtime::DeadlineAfter(20ms));
  r = b->ReadBatch(slots);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), runtime::ErrDeadlineExceeded));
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
