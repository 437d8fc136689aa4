/*
 * Drives network stack devices by hand: packets leave a device through Read and enter through
 * Write, so two devices pumped into each other behave like the two ends of a tunnel. The contract
 * suites run TCP and UDP pairs over such a tunnel, which a handle inside each pair keeps alive.
 * Other tests use one device with no peer and look at the packets its stack puts out, at how Read
 * batches them and at how sleeping reads are woken.
 */
#include "protocol/wireguard/stack_device.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/wait.h"

namespace zantor::protocol::wireguard {
namespace {

using namespace std::chrono_literals;
namespace net = platform::net;

IP sdIp(const char* s) {
  return *IP::Parse(s);
}

// Two devices joined like the two ends of a tunnel: what one's Read hands
// out goes into the other's Write.
struct SdTunnel {
  std::shared_ptr<StackDevice> a, b;
  std::thread ab, ba;

  explicit SdTunnel(uint32_t mtu = 1420) {
    a = *StackDevice::New({{sdIp("10.9.0.1"), 32}, {sdIp("fd09::1"), 128}}, mtu);
    b = *StackDevice::New({{sdIp("10.9.0.2"), 32}, {sdIp("fd09::2"), 128}}, mtu);
    // Whatever one Read takes goes into one Write.
    auto pump = [mtu](std::shared_ptr<StackDevice> from, std::shared_ptr<StackDevice> to) {
      constexpr size_t kSlots = 8;
      // Each slot is one full packet plus 4 bytes of headroom, so with an MTU of 1420 a slot is
      // 1424 bytes and slot 2 starts at byte 2848.
      std::vector<uint8_t> buf(kSlots * (4 + mtu));
      std::vector<std::span<uint8_t>> bufs;
      for (size_t i = 0; i < kSlots; ++i) bufs.emplace_back(buf.data() + i * (4 + mtu), 4 + mtu);
      size_t sizes[kSlots];
      std::vector<std::span<const uint8_t>> in;
      for (;;) {
        auto r = from->Read(bufs, sizes, 4);
        if (!r) return;
        in.clear();
        // sizes leaves out the headroom, so a 29-byte packet gives a 33-byte span; Write is told
        // to skip the same 4 bytes.
        for (size_t i = 0; i < *r; ++i) in.emplace_back(bufs[i].data(), 4 + sizes[i]);
        to->Write(in, 4);
      }
    };
    ab = std::thread(pump, a, b);
    ba = std::thread(pump, b, a);
  }
  ~SdTunnel() {
    // Closing makes the pumps' Read fail, which is their only way out of the loop, so both joins
    // must come after the closes. Destroying a thread that was not joined would end the process.
    a->Close();
    b->Close();
    ab.join();
    ba.join();
  }
};

runtime::Result<net::nettest::ConnPair> sdTcpPair(const char* network, IP to) {
  auto t = std::make_shared<SdTunnel>();
  auto l = t->b->ListenTCP({to, 0});
  if (!l) return l.error();
  auto listener = *l;
  net::ConnPtr accepted;
  std::thread acceptor([&] {
    if (auto c = listener->Accept()) accepted = *c;
  });
  auto c = t->a->DialContext(runtime::Background(), network, {to, listener->Addr().port});
  // Without a dial there is nothing to accept; closing the listener lets Accept return so that the
  // join ends.
  if (!c) listener->Close();
  acceptor.join();
  if (!c) return c.error();
  // The pair's handle owns the tunnel and the listener. std::pair destroys its second member
  // first, so the listener is let go before the tunnel it sits on.
  return net::nettest::ConnPair{*c, accepted, std::make_shared<std::pair<std::shared_ptr<SdTunnel>, decltype(listener)>>(t, listener)};
}

ZANTOR_CONN_CONTRACT(StackDeviceTcp4, [] { return sdTcpPair("tcp", sdIp("10.9.0.2")); });
ZANTOR_CONN_CONTRACT(StackDeviceTcp6, [] { return sdTcpPair("tcp6", sdIp("fd09::2")); });
ZANTOR_PACKET_CONTRACT(StackDeviceUdp, []() -> runtime::Result<net::nettest::PacketPair> {
  auto t = std::make_shared<SdTunnel>();
  auto a = t->a->ListenPacket(runtime::Background(), {sdIp("10.9.0.2"), 1});
  auto b = t->b->ListenPacket(runtime::Background(), {sdIp("10.9.0.1"), 1});
  if (!a) return a.error();
  if (!b) return b.error();
  return net::nettest::PacketPair{*a, *b, (*b)->LocalAddr(), t};
});

TEST(StackDevice, TheFamilyFollowsTheDestinationNotTheNetworkText) {
  // tcp6 is asked for with an IPv4 destination; the IPv4 addresses seen at both ends show that the
  // destination decided.
  auto p = sdTcpPair("tcp6", sdIp("10.9.0.2"));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->a->LocalAddr().addrPort.ip, sdIp("10.9.0.1"));
  EXPECT_EQ(p->b->RemoteAddr().addrPort.ip, sdIp("10.9.0.1"));
}

TEST(StackDevice, UnknownNetworksAreRefused) {
  SdTunnel t;
  auto c = t.a->DialContext(runtime::Background(), "sctp", {sdIp("10.9.0.2"), 80});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "unknown network: sctp");
}

TEST(StackDevice, ConnectedUdpCarriesDatagramsBothWays) {
  SdTunnel t;
  auto server = *t.b->ListenPacket(runtime::Background(), {sdIp("10.9.0.1"), 1});
  auto c = t.a->DialContext(runtime::Background(), "udp", server->LocalAddr().addrPort);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(runtime::AsBytes("ping")).err);
  uint8_t buf[64];
  server->SetReadDeadline(runtime::DeadlineAfter(5s));
  auto r = server->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf, buf + r.n), "ping");
  ASSERT_FALSE(server->WriteTo(runtime::AsBytes("pong"), r.addr).err);
  (*c)->SetReadDeadline(runtime::DeadlineAfter(5s));
  auto back = (*c)->Read(buf);
  ASSERT_FALSE(back.err) << back.err.Text();
  EXPECT_EQ(std::string(buf, buf + back.n), "pong");
}

TEST(StackDevice, ListenPacketWithoutAnAddressOfTheFamily) {
  auto d = *StackDevice::New({{sdIp("10.9.0.1"), 32}}, 1408);
  EXPECT_FALSE(d->Inet6Address().IsValid());
  auto pc = d->ListenPacket(runtime::Background(), {sdIp("fd09::2"), 53});
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  EXPECT_TRUE((*pc)->LocalAddr().addrPort.ip.Is6());
}

// Reads what the stack sends: a SYN to an address nobody answers.
TEST(StackDevice, ReadCutsAPacketToTheBufferAndWriteCountsWhatItTakes) {
  auto d = *StackDevice::New({{sdIp("10.9.0.1"), 32}, {sdIp("10.9.0.5"), 32}}, 1408);
  EXPECT_EQ(d->Inet4Address(), sdIp("10.9.0.5"));  // the last IPv4 prefix
  EXPECT_EQ(*d->MTU(), 1408);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  // No peer answers, so the dial stays blocked until cancel; it has to run beside the Read that
  // collects its SYN.
  std::thread dial([&, ctx = ctx] { (void)d->DialContext(ctx, "tcp", {sdIp("10.9.0.9"), 80}); });
  uint8_t buf[30];
  size_t size = 0;
  std::span<uint8_t> s(buf);
  // 30 bytes less an offset of 10 leave 20 for the packet, and buf[10] is then the first IP byte,
  // whose high four bits are the version.
  auto r = d->Read({&s, 1}, {&size, 1}, 10);
  cancel();
  // Joined before the assertions, because a failed ASSERT returns from the test and would destroy
  // a thread that is still joinable.
  dial.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(size, 20u);  // a SYN is longer than the 20 bytes of room
  EXPECT_EQ(buf[10] >> 4, 4);

  // At offset 8 the first buffer holds no packet at all, and the second holds 12 bytes of 0x55,
  // whose version field would be 5, neither 4 nor 6.
  std::vector<uint8_t> empty(8), junk(20, 0x55);
  std::span<const uint8_t> bufs[] = {empty, junk};
  auto [n, err] = d->Write(bufs, 8);
  EXPECT_EQ(n, 1u);  // the empty one is skipped, the junk one counted
  EXPECT_FALSE(err);

  EXPECT_FALSE(d->Close());
  EXPECT_FALSE(d->Close());
  auto after = d->Read({&s, 1}, {&size, 1}, 0);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Text(), "file already closed");
  auto w = d->Write(bufs, 0);
  EXPECT_EQ(w.first, 0u);
  EXPECT_TRUE(w.second);
}

// A Read takes as many queued packets as it has buffers for, in the order
// the stack sent them, and leaves the rest for the next one.
TEST(StackDevice, ReadTakesTheQueuedPacketsItHasRoomFor) {
  auto d = *StackDevice::New({{sdIp("10.9.0.1"), 32}}, 1420);
  auto pc = *d->ListenPacket(runtime::Background(), {sdIp("10.9.0.9"), 53});
  auto to = net::Addr::Udp({sdIp("10.9.0.9"), 53});
  for (char c : std::string("12345")) {
    ASSERT_FALSE(pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>(&c), 1), to).err);
  }
  // Each datagram went out as one 29-byte packet: 20 of IP, 8 of UDP, 1.
  uint8_t raw[3][64];
  std::span<uint8_t> bufs[3] = {raw[0], raw[1], raw[2]};
  size_t sizes[3] = {};
  // Checks the sizes from the last Read and joins the payload bytes; byte 28 is the first one
  // after the 20 IP and 8 UDP header bytes.
  auto payloads = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(sizes[i], 29u);
      s += char(raw[i][28]);
    }
    return s;
  };
  auto r = d->Read(bufs, sizes, 0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(*r, 3u);
  EXPECT_EQ(payloads(3), "123");
  // Two packets are left for three buffers: Read returns the two instead of waiting to fill the
  // third.
  r = d->Read(bufs, sizes, 0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(*r, 2u);
  EXPECT_EQ(payloads(2), "45");

  // One buffer takes one packet.
  ASSERT_FALSE(pc->WriteTo(runtime::AsBytes("6"), to).err);
  ASSERT_FALSE(pc->WriteTo(runtime::AsBytes("7"), to).err);
  r = d->Read(std::span(bufs, 1), std::span(sizes, 1), 0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(*r, 1u);
  EXPECT_EQ(payloads(1), "6");
  r = d->Read(bufs, sizes, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(payloads(*r), "7");
}

// Two Reads asleep at once (a tunnel's pump that has not yet seen its
// tunnel end, and the next tunnel's) are each woken by a packet.
TEST(StackDevice, EachOfTwoSleepingReadsIsWoken) {
  auto d = *StackDevice::New({{sdIp("10.9.0.1"), 32}}, 1420);
  auto pc = *d->ListenPacket(runtime::Background(), {sdIp("10.9.0.9"), 53});
  auto to = net::Addr::Udp({sdIp("10.9.0.9"), 53});
  std::mutex mu;
  std::condition_variable cv;
  int got = 0;
  std::atomic<pid_t> ids[2] = {0, 0};
  auto reader = [&](int i) {
    ids[i] = net::nettest::ThreadId();
    uint8_t raw[64];
    std::span<uint8_t> b(raw);
    size_t size = 0;
    if (d->Read({&b, 1}, {&size, 1}, 0).ok()) {
      std::lock_guard lk(mu);
      ++got;
      cv.notify_all();
    }
  };
  std::thread r0(reader, 0), r1(reader, 1);
  // Both reads have to be asleep before the first packet is sent, or one could take its packet
  // without needing a wake.
  EXPECT_TRUE(net::nettest::Blocked(ids[0], "the first read"));
  EXPECT_TRUE(net::nettest::Blocked(ids[1], "the second read"));
  // One packet is sent at a time, and each must let one more read finish.
  for (int want : {1, 2}) {
    ASSERT_FALSE(pc->WriteTo(runtime::AsBytes("x"), to).err);
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, net::nettest::kWaitLimit, [&] { return got >= want; })) {
      ADD_FAILURE() << "read " << want << " was not woken";
      break;
    }
  }
  d->Close();  // lets a read that was not woken go
  r0.join();
  r1.join();
}

TEST(StackDevice, StartPostsTheUpEvent) {
  auto d = *StackDevice::New({{sdIp("10.9.0.1"), 32}}, 1420);
  EXPECT_FALSE(d->Start());
  platform::wireguard::TunEvent ev;
  ASSERT_EQ(d->Events().Recv(ev, runtime::DeadlineAfter(1s)), runtime::ChanStatus::Ok);
  EXPECT_EQ(ev, platform::wireguard::TunEvent::Up);
}

}  // namespace
}  // namespace zantor::protocol::wireguard
