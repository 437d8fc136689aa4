#include "platform/netstack/stack.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/wait.h"
#include "runtime/sync.h"

namespace zantor::platform::netstack {
namespace {

using namespace std::chrono_literals;

IP nsIp(const char* s) {
  return *IP::Parse(s);
}

// Two stacks joined back to back: what one sends the other receives,
// through a pump task per direction (output runs under the core lock, so it
// cannot feed the other stack itself).
struct NsLink {
  std::shared_ptr<Stack> a, b;
  std::shared_ptr<runtime::Chan<std::vector<uint8_t>>> ab = std::make_shared<runtime::Chan<std::vector<uint8_t>>>(1024),
                                                        ba = std::make_shared<runtime::Chan<std::vector<uint8_t>>>(1024);
  std::thread pumpAB, pumpBA;
  std::atomic<int> dropEvery{0};

  NsLink() {
    auto feed = [](std::shared_ptr<runtime::Chan<std::vector<uint8_t>>> q) {
      return [q](std::span<const uint8_t> p) { q->TrySend(std::vector<uint8_t>(p.begin(), p.end())); };
    };
    a = *Stack::New({{nsIp("10.7.0.1"), 24}, {nsIp("fd07::1"), 64}}, 1420, feed(ab));
    b = *Stack::New({{nsIp("10.7.0.2"), 24}, {nsIp("fd07::2"), 64}}, 1420, feed(ba));
    pumpAB = std::thread([q = ab, to = b] {
      std::vector<uint8_t> p;
      while (q->Recv(p) == runtime::ChanStatus::Ok) to->Input(p);
    });
    pumpBA = std::thread([q = ba, to = a] {
      std::vector<uint8_t> p;
      while (q->Recv(p) == runtime::ChanStatus::Ok) to->Input(p);
    });
  }
  ~NsLink() {
    ab->Close();
    ba->Close();
    pumpAB.join();
    pumpBA.join();
    a->Close();
    b->Close();
  }
};

runtime::Result<net::nettest::ConnPair> nsTcpPair(bool v6) {
  auto link = std::make_shared<NsLink>();
  AddrPort at{v6 ? nsIp("fd07::2") : nsIp("10.7.0.2"), 0};
  auto l = link->b->ListenTCP(at);
  if (!l) return l.error();
  auto listener = *l;
  net::ConnPtr accepted;
  std::thread acceptor([&] {
    auto c = listener->Accept();
    if (c) accepted = *c;
  });
  auto c = link->a->DialTCP(runtime::Background(), {}, {at.ip, listener->Addr().port});
  acceptor.join();
  if (!c) return c.error();
  if (!accepted) return runtime::Error::New("nothing accepted");
  return net::nettest::ConnPair{*c, accepted, std::shared_ptr<void>(std::make_shared<std::pair<std::shared_ptr<NsLink>, std::shared_ptr<Listener>>>(link, listener))};
}

ZANTOR_CONN_CONTRACT(NetstackTcp4, [] { return nsTcpPair(false); });
ZANTOR_CONN_CONTRACT(NetstackTcp6, [] { return nsTcpPair(true); });

ZANTOR_PACKET_CONTRACT(NetstackUdp, []() -> runtime::Result<net::nettest::PacketPair> {
  auto link = std::make_shared<NsLink>();
  auto a = link->a->ListenUDP({});
  auto b = link->b->ListenUDP({});
  if (!a) return a.error();
  if (!b) return b.error();
  return net::nettest::PacketPair{*a, *b, (*b)->LocalAddr(), link};
});

TEST(NetstackStack, ConnectToAClosedPortIsRefused) {
  NsLink link;
  auto c = link.a->DialTCP(runtime::Background(), {}, {nsIp("10.7.0.2"), 9});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "connect tcp 10.7.0.2:9: connection refused");
}

TEST(NetstackStack, AContextEndsAConnectThatGetsNoAnswer) {
  NsLink link;
  link.ab->Close();  // nothing reaches b any more
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 200ms);
  auto c = link.a->DialTCP(ctx, {}, {nsIp("10.7.0.2"), 80});
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().IsTimeout()) << c.error().Text();
}

TEST(NetstackStack, PacketsForOtherAddressesAreDropped) {
  // A stack that takes a packet for an address it does not own would
  // forward it; it must not reach the socket of another stack.
  NsLink link;
  auto b = *link.b->ListenUDP({nsIp("10.7.0.2"), 5000});
  // A UDP datagram 10.7.0.9 -> 10.7.0.2:5000 handed to a, whose address is
  // 10.7.0.1: a drops it rather than forwarding it to b.
  std::vector<uint8_t> pkt = {0x45, 0, 0, 29, 0, 0, 0, 0, 64, 17, 0, 0, 10, 7, 0, 9, 10, 7, 0, 2,
                              0x13, 0x88, 0x13, 0x88, 0, 9, 0, 0, 'x'};
  link.a->Input(pkt);
  b->SetReadDeadline(runtime::DeadlineAfter(200ms));
  uint8_t buf[16];
  EXPECT_TRUE(b->ReadFrom(buf).err.IsTimeout());
}

TEST(NetstackStack, ClosingTheStackEndsItsConnections) {
  NsLink link;
  auto l = *link.b->ListenTCP({nsIp("10.7.0.2"), 0});
  net::ConnPtr accepted;
  std::thread acceptor([&] { accepted = *l->Accept(); });
  auto c = link.a->DialTCP(runtime::Background(), {}, {nsIp("10.7.0.2"), l->Addr().port});
  acceptor.join();
  ASSERT_TRUE(c.ok());
  // The stack closes once the read below has blocked.
  const std::atomic<pid_t> reader{net::nettest::ThreadId()};
  std::thread closer([&] {
    EXPECT_TRUE(net::nettest::Blocked(reader, "the read"));
    link.a->Close();
  });
  uint8_t buf[8];
  auto r = (*c)->Read(buf);
  closer.join();
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrClosed)) << r.err.Text();
  EXPECT_TRUE(link.a->DialTCP(runtime::Background(), {}, {nsIp("10.7.0.2"), 1}).error());
}

}  // namespace
}  // namespace zantor::platform::netstack
