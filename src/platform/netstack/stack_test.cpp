#include "platform/netstack/stack.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/wait.h"
#include "runtime/sync.h"
#include "runtime/task.h"  // ErrNoTask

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
  // While hold is set, what a sends waits in held instead of reaching b.
  std::mutex heldMu;
  std::condition_variable heldCv;
  bool hold = false;
  std::vector<std::vector<uint8_t>> held;

  NsLink() {
    auto feed = [](std::shared_ptr<runtime::Chan<std::vector<uint8_t>>> q) {
      return [q](std::span<const uint8_t> p) { q->TrySend(std::vector<uint8_t>(p.begin(), p.end())); };
    };
    auto feedA = [this, q = ab](std::span<const uint8_t> p) {
      {
        std::lock_guard lk(heldMu);
        if (hold) {
          held.emplace_back(p.begin(), p.end());
          heldCv.notify_all();
          return;
        }
      }
      q->TrySend(std::vector<uint8_t>(p.begin(), p.end()));
    };
    a = *Stack::New({{nsIp("10.7.0.1"), 24}, {nsIp("fd07::1"), 64}}, 1420, feedA);
    b = *Stack::New({{nsIp("10.7.0.2"), 24}, {nsIp("fd07::2"), 64}}, 1420, feed(ba));
    // Each pump hands over what has queued up since its last pass in one
    // Input, as a tunnel's reader does.
    auto pump = [](std::shared_ptr<runtime::Chan<std::vector<uint8_t>>> q, std::shared_ptr<Stack> to) {
      std::vector<std::vector<uint8_t>> batch(1);
      std::vector<std::span<const uint8_t>> spans;
      while (q->Recv(batch[0]) == runtime::ChanStatus::Ok) {
        batch.resize(1);
        std::vector<uint8_t> more;
        while (batch.size() < 16 && q->TryRecv(more) == runtime::ChanStatus::Ok) batch.push_back(std::move(more));
        spans.assign(batch.begin(), batch.end());
        to->Input(spans);
      }
    };
    pumpAB = std::thread(pump, ab, b);
    pumpBA = std::thread(pump, ba, a);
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

// A TCP connection from a to b over the link.
struct NsTcp {
  std::shared_ptr<Listener> listener;
  net::ConnPtr dialed, accepted;

  explicit NsTcp(NsLink& link) {
    listener = *link.b->ListenTCP({nsIp("10.7.0.2"), 0});
    std::thread acceptor([&] {
      if (auto a = listener->Accept()) accepted = *a;
    });
    auto c = link.a->DialTCP(runtime::Background(), {}, {nsIp("10.7.0.2"), listener->Addr().port});
    if (!c) listener->Close();
    acceptor.join();
    if (c) dialed = *c;
  }
};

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

// The core's thread starts with the process's first stack. When it cannot
// start, that stack is refused with the task error (the process goes on),
// and the next stack starts the core. Run in a process of its own, where no
// stack has started the core yet.
TEST(NetstackStackDeathTest, ACoreThatCannotStartFailsTheStackAndTheNextOneStartsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        detail::FailNextCoreStartForTesting();
        auto first = Stack::New({{nsIp("10.7.0.1"), 24}}, 1420, [](std::span<const uint8_t>) {});
        if (first.ok() || !runtime::Is(first.error(), runtime::ErrNoTask)) {
          std::fprintf(stderr, "first stack: %s\n", first.ok() ? "started" : first.error().Text().c_str());
          std::_Exit(1);
        }
        NsLink link;  // the core runs now: a refused connect is answered
        auto c = link.a->DialTCP(runtime::Background(), {}, {nsIp("10.7.0.2"), 9});
        bool refused = !c.ok() && c.error().Text() == "connect tcp 10.7.0.2:9: connection refused";
        if (!refused) std::fprintf(stderr, "connect: %s\n", c.ok() ? "connected" : c.error().Text().c_str());
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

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

// Several segments of one stream handed in by one Input arrive whole and in
// order, and wake the reader already waiting for them.
TEST(NetstackStack, ABatchOfSegmentsReachesTheReaderInOrder) {
  NsLink link;
  NsTcp t(link);
  ASSERT_TRUE(t.dialed && t.accepted);
  auto& c = t.dialed;
  auto& accepted = t.accepted;

  {
    std::lock_guard lk(link.heldMu);
    link.hold = true;
  }
  std::vector<uint8_t> sent(3000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + i / 251);
  for (size_t off = 0; off < sent.size(); off += 1000) {
    ASSERT_FALSE(c->Write(std::span(sent).subspan(off, 1000)).err);
  }
  std::vector<std::vector<uint8_t>> batch;
  {
    std::unique_lock lk(link.heldMu);
    ASSERT_TRUE(link.heldCv.wait_for(lk, net::nettest::kWaitLimit, [&] { return link.held.size() >= 3; }));
    link.hold = false;
    batch = std::move(link.held);
  }

  std::vector<uint8_t> got;
  const std::atomic<pid_t> reader{net::nettest::ThreadId()};
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  std::thread feeder([&] {
    EXPECT_TRUE(net::nettest::Blocked(reader, "the read"));
    std::vector<std::span<const uint8_t>> spans(batch.begin(), batch.end());
    auto [n, err] = link.b->Input(spans);
    EXPECT_EQ(n, spans.size());
    EXPECT_FALSE(err);
    std::unique_lock lk(doneMu);
    if (!doneCv.wait_for(lk, net::nettest::kWaitLimit, [&] { return done; })) {
      ADD_FAILURE() << "the reader was not woken by the batch";
      accepted->SetReadDeadline(runtime::Now());  // lets it go
    }
  });
  uint8_t buf[4096];
  while (got.size() < sent.size()) {
    auto r = accepted->Read(buf);
    if (r.err) break;
    got.insert(got.end(), buf, buf + r.n);
  }
  {
    std::lock_guard lk(doneMu);
    done = true;
  }
  doneCv.notify_all();
  feeder.join();
  EXPECT_EQ(got, sent);
}

// A batch counts every packet it hands in, one for another address too (it
// is dropped, as Input drops it); a closed stack takes none and says so.
TEST(NetstackStack, ABatchCountsWhatItHandsIn) {
  NsLink link;
  auto b = *link.b->ListenUDP({nsIp("10.7.0.2"), 5000});
  auto udp = [](uint8_t dstLast, uint8_t payload) {
    std::vector<uint8_t> p = {0x45, 0, 0, 29, 0, 0, 0, 0, 64, 17, 0, 0, 10, 7, 0, 1, 10, 7, 0, dstLast,
                              0x13, 0x88, 0x13, 0x88, 0, 9, 0, 0, payload};
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[10] = uint8_t(~sum >> 8);
    p[11] = uint8_t(~sum);
    return p;
  };
  std::vector<uint8_t> one = udp(2, '1'), foreign = udp(9, 'x'), two = udp(2, '2');
  std::span<const uint8_t> spans[] = {one, foreign, two};
  auto [n, err] = link.b->Input(spans);
  EXPECT_EQ(n, 3u);
  EXPECT_FALSE(err);
  b->SetReadDeadline(runtime::DeadlineAfter(net::nettest::kWaitLimit));
  uint8_t buf[16];
  for (char want : {'1', '2'}) {
    auto r = b->ReadFrom(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.n, 1u);
    EXPECT_EQ(buf[0], want);
  }

  link.b->Close();
  auto [after, closedErr] = link.b->Input(spans);
  EXPECT_EQ(after, 0u);
  EXPECT_TRUE(runtime::Is(closedErr, runtime::ErrClosed)) << closedErr.Text();
}

TEST(NetstackStack, ClosingTheStackEndsItsConnections) {
  NsLink link;
  NsTcp t(link);
  ASSERT_TRUE(t.dialed && t.accepted);
  auto& c = t.dialed;
  // The stack closes once the read below has blocked.
  const std::atomic<pid_t> reader{net::nettest::ThreadId()};
  std::thread closer([&] {
    EXPECT_TRUE(net::nettest::Blocked(reader, "the read"));
    link.a->Close();
  });
  uint8_t buf[8];
  auto r = c->Read(buf);
  closer.join();
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrClosed)) << r.err.Text();
  EXPECT_TRUE(link.a->DialTCP(runtime::Background(), {}, {nsIp("10.7.0.2"), 1}).error());
}

}  // namespace
}  // namespace zantor::platform::netstack
