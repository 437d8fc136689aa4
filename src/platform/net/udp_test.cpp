#include "platform/net/udp.h"

#include <gtest/gtest.h>
#include <poll.h>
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

// A port of loopback where nothing listens (its socket is gone).
AddrPort closedPort() {
  auto s = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  AddrPort a = s->LocalAddr().addrPort;
  s->Close();
  return a;
}

// Whether the network's report of a datagram waits on c (within 10 s),
// and whether one is left on it now.
bool reportWaits(UdpConn& c, int ms = 10000) {
  pollfd p{c.Fd(), 0, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLERR);
}

int errnoOf(const runtime::Error& e) {
  auto* d = runtime::As<runtime::ErrnoDetail>(e);
  return d ? d->code : 0;
}

// An unconnected socket hears of a refusal only while it wants refusals,
// and only of its peer: the port unreachable then ends the next read, as
// on a connected socket. Any other report is taken off the socket (none is
// left to wake its waits) and the read goes on to the datagram behind it.
// A report that a write took in place of its own result does not lose that
// write's datagram, and a refusal in it still ends the next read.
TEST(Udp, RefusalsOfThePeerWhileWanted) {
  const AddrPort closed = closedPort();
  auto echo = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  const Addr echoAddr = echo->LocalAddr();
  auto send = [](UdpConn& c, const Addr& to, const char* text) {
    auto w = c.WriteTo(runtime::AsBytes(text), to);
    ASSERT_FALSE(w.err) << w.err.Text();
  };
  // What the echo server got, sent back.
  auto bounce = [&](const char* want) {
    uint8_t b[64];
    echo->SetReadDeadline(runtime::DeadlineAfter(10s));
    auto r = echo->ReadFrom(b);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::string(b, b + r.n), want);
    ASSERT_FALSE(echo->WriteTo(std::span<const uint8_t>(b, r.n), r.addr).err);
  };
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "ReadBatch" : "ReadFrom");
    auto read = [batch](UdpConn& c, runtime::Duration within) -> std::pair<std::string, runtime::Error> {
      uint8_t b[64];
      c.SetReadDeadline(runtime::DeadlineAfter(within));
      if (batch) {
        BatchPacketConn::Message m[4];
        for (auto& x : m) x.buf = b;
        auto r = c.ReadBatch(std::span(m, 1));
        if (!r) return {"", r.error()};
        return {std::string(b, b + m[0].n), {}};
      }
      auto r = c.ReadFrom(b);
      return {std::string(b, b + r.n), r.err};
    };

    // Wanted: the refusal ends the read.
    auto c = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
    ASSERT_FALSE(c->ReportRefusals(closed));
    send(*c, Addr::Udp(closed), "x");
    auto [got, err] = read(*c, 10s);
    EXPECT_EQ(errnoOf(err), ECONNREFUSED) << err.Text();
    EXPECT_FALSE(reportWaits(*c, 0));

    // Refused through a write: the datagram the write sent still goes.
    send(*c, Addr::Udp(closed), "x");
    ASSERT_TRUE(reportWaits(*c));
    send(*c, echoAddr, "behind a report");
    bounce("behind a report");
    std::tie(got, err) = read(*c, 10s);
    EXPECT_EQ(errnoOf(err), ECONNREFUSED) << err.Text();
    std::tie(got, err) = read(*c, 10s);  // the answer waits behind it
    EXPECT_EQ(got, "behind a report") << err.Text();

    // Another address refused: dropped, and the peer's answer comes.
    auto d = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
    ASSERT_FALSE(d->ReportRefusals(echoAddr.addrPort));
    send(*d, Addr::Udp(closed), "x");
    ASSERT_TRUE(reportWaits(*d));
    send(*d, echoAddr, "answer");
    bounce("answer");
    std::tie(got, err) = read(*d, 10s);
    EXPECT_EQ(got, "answer") << err.Text();
    EXPECT_FALSE(reportWaits(*d, 0));

    // No longer wanted: the socket hears nothing of the refusal.
    c->StopRefusals();
    send(*c, Addr::Udp(closed), "x");
    send(*c, echoAddr, "after");
    bounce("after");
    std::tie(got, err) = read(*c, 10s);
    EXPECT_EQ(got, "after") << err.Text();
  }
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
