#include "dns/dhcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dns/resolver.h"
#include "platform/dhcp/dhcp.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/udp.h"
#include "runtime/context.h"

namespace zantor::dns {
namespace {

namespace net = platform::net;
namespace dhcp4 = platform::dhcp;
using component::iface::Interface;
using component::iface::InterfacePtr;
using IfPrefix = component::iface::Prefix;
using net::IP;
using net::nettest::Eventually;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What the client sees of the world: a clock moved by hand (which counts
// who read it: every exchange does, once, as it starts), an interface whose
// address and health the test sets, and a discovery that counts its runs
// and can be held until the test lets it finish.
struct World {
  std::mutex mu;
  runtime::TimePoint now = runtime::TimePoint{} + hours(1000);
  std::atomic<int> clockReads{0};
  IfPrefix addr{IP::V4(10, 0, 0, 5), 24};
  Error ifaceErr;
  int lookups = 0;
  std::vector<IP> servers{IP::V4(192, 0, 2, 1), IP::V4(192, 0, 2, 2)};
  Error discoverErr;
  std::atomic<int> discoveries{0};
  runtime::SignalPtr started = runtime::NewSignal();
  runtime::SignalPtr gate;              // when set, a discovery waits for it
  runtime::TimePoint discoverDeadline;  // of the last discovery's context

  void advance(runtime::Duration d) {
    std::lock_guard lk(mu);
    now += d;
  }
};

std::shared_ptr<dhcpClient> newClient(const std::shared_ptr<World>& w, std::string iface = "eth-test") {
  dhcpClient::Hooks h;
  h.now = [w] {
    std::lock_guard lk(w->mu);
    ++w->clockReads;
    return w->now;
  };
  h.resolveInterface = [w](std::string_view name) -> Result<InterfacePtr> {
    std::lock_guard lk(w->mu);
    ++w->lookups;
    if (w->ifaceErr) return w->ifaceErr;
    auto ifc = std::make_shared<Interface>();
    ifc->Name = std::string(name);
    ifc->HardwareAddr = {2, 0, 0, 0, 0, 1};
    ifc->Addresses = {w->addr};
    return InterfacePtr(ifc);
  };
  h.discover = [w](const Context& ctx, const std::string&) -> Result<std::vector<IP>> {
    {
      std::lock_guard lk(w->mu);
      w->discoverDeadline = ctx.Deadline();
    }
    w->discoveries++;
    w->started->Fire();
    runtime::SignalPtr gate;
    {
      std::lock_guard lk(w->mu);
      gate = w->gate;
    }
    if (gate) {
      std::vector<runtime::SignalPtr> waits{gate, ctx.Done()};
      runtime::WaitAny(waits);
    }
    std::lock_guard lk(w->mu);
    if (w->discoverErr) return w->discoverErr;
    return w->servers;
  };
  return std::make_shared<dhcpClient>(std::move(iface), std::move(h));
}

int lookups(World& w) {
  std::lock_guard lk(w.mu);
  return w.lookups;
}

// Waits (bounded) until the client's Address reads want.
::testing::AssertionResult addressBecomes(dhcpClient& c, const std::string& want) {
  return Eventually([&] { return c.Address() == want; }, "the address " + want);
}

TEST(DhcpClient, ConcurrentExchangesShareOneDiscovery) {
  auto w = std::make_shared<World>();
  w->gate = runtime::NewSignal();
  auto c = newClient(w);
  EXPECT_EQ(c->Address(), "");

  std::optional<Result<std::vector<ClientPtr>>> ra, rb;
  std::thread ta([&] { ra = c->resolve(runtime::Background()); });
  ASSERT_TRUE(w->started->Wait(runtime::DeadlineAfter(seconds(5))));
  std::thread tb([&] { rb = c->resolve(runtime::Background()); });
  // The second exchange has looked at the client's state while the
  // discovery still runs: it can only wait for that one.
  EXPECT_TRUE(Eventually([&] { return w->clockReads.load() == 2; }, "the second exchange"));
  w->gate->Fire();
  ta.join();
  tb.join();

  EXPECT_EQ(w->discoveries.load(), 1);
  auto& a = *ra;
  auto& b = *rb;
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ(*a, *b);  // the very same clients
  EXPECT_EQ(c->Address(), "udp://192.0.2.1:53,udp://192.0.2.2:53");
}

TEST(DhcpClient, MadeByTheTransformForDhcpEntries) {
  NameServer ns;
  ns.Net = "dhcp";
  ns.Addr = "eth7";
  auto clients = transform({ns}, nullptr);
  ASSERT_EQ(clients.size(), 1u);
  auto* c = dynamic_cast<dhcpClient*>(clients[0].get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->IfaceName(), "eth7");
  EXPECT_EQ(c->Address(), "");
}

TEST(DhcpClient, DiscoveredServersDialThroughTheInterface) {
  // The discovered servers are bound to the interface by name; one that
  // does not exist on this machine fails in the dialer's interface lookup,
  // before any packet leaves.
  auto w = std::make_shared<World>();
  auto c = newClient(w, "zq-no-such9");
  Msg q;
  q.SetQuestion("example.test.", platform::dnsmsg::TypeA);
  auto r = c->ExchangeContext(runtime::Background(), q);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("interface not found"), std::string::npos) << r.error().Text();
}

TEST(DhcpClient, FailedDiscoveryIsReturnedUntilTheHourPasses) {
  auto w = std::make_shared<World>();
  w->discoverErr = ErrDHCPNotResponding;
  auto c = newClient(w);

  for (auto step : {seconds(0), seconds(1), seconds(20), seconds(40 * 60)}) {
    w->advance(step);
    auto r = c->resolve(runtime::Background());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrDHCPNotResponding));
    EXPECT_EQ(w->discoveries.load(), 1);
  }
  // The hour since the first discovery is over: the next exchange starts a
  // new discovery (and still gets the stored error, which wins until the
  // discovery completes); this time the server answers.
  {
    std::lock_guard lk(w->mu);
    w->discoverErr = Error{};
  }
  w->advance(seconds(20 * 60));
  (void)c->resolve(runtime::Background());
  EXPECT_TRUE(addressBecomes(*c, "udp://192.0.2.1:53,udp://192.0.2.2:53"));
  auto r = c->resolve(runtime::Background());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(w->discoveries.load(), 2);
}

TEST(DhcpClient, InterfaceRecheckAndAddressChange) {
  auto w = std::make_shared<World>();
  auto c = newClient(w);
  ASSERT_TRUE(c->resolve(runtime::Background()).ok());
  ASSERT_EQ(lookups(*w), 1);

  // Within 20 seconds the interface is not looked at, even when its address
  // has changed meanwhile.
  {
    std::lock_guard lk(w->mu);
    w->addr = IfPrefix{IP::V4(10, 0, 0, 6), 24};
    w->servers = {IP::V4(192, 0, 2, 9)};
  }
  w->advance(seconds(19));
  ASSERT_TRUE(c->resolve(runtime::Background()).ok());
  EXPECT_EQ(lookups(*w), 1);
  EXPECT_EQ(w->discoveries.load(), 1);

  // The first exchange after the interval sees the change: it is served
  // from the old list while the new discovery runs, which then replaces it.
  w->advance(seconds(1));
  auto r = c->resolve(runtime::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(lookups(*w), 2);
  EXPECT_TRUE(addressBecomes(*c, "udp://192.0.2.9:53")) << c->Address();
  EXPECT_EQ(w->discoveries.load(), 2);

  // A prefix-length change counts as a change; the same prefix does not.
  w->advance(seconds(20));
  ASSERT_TRUE(c->resolve(runtime::Background()).ok());
  EXPECT_EQ(w->discoveries.load(), 2);
  {
    std::lock_guard lk(w->mu);
    w->addr = IfPrefix{IP::V4(10, 0, 0, 6), 16};
  }
  w->advance(seconds(20));
  ASSERT_TRUE(c->resolve(runtime::Background()).ok());
  EXPECT_TRUE(Eventually([&] { return w->discoveries.load() == 3; }, "the third discovery"));
}

TEST(DhcpClient, InterfaceLookupFailureLastsWhileTheInterfaceIsGone) {
  auto w = std::make_shared<World>();
  auto c = newClient(w);
  auto first = c->resolve(runtime::Background());
  ASSERT_TRUE(first.ok());

  {
    std::lock_guard lk(w->mu);
    w->ifaceErr = component::iface::ErrIfaceNotFound;
  }
  w->advance(seconds(20));
  for (int i = 0; i < 2; ++i) {
    auto r = c->resolve(runtime::Background());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), component::iface::ErrIfaceNotFound));
  }
  // Back with the same address within the hour: the servers found before
  // serve again, without a new discovery.
  {
    std::lock_guard lk(w->mu);
    w->ifaceErr = Error{};
  }
  w->advance(seconds(20));
  auto r = c->resolve(runtime::Background());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, *first);
  EXPECT_EQ(w->discoveries.load(), 1);

  // A fresh client on a missing interface fails at once, discovering nothing.
  auto w2 = std::make_shared<World>();
  w2->ifaceErr = component::iface::ErrIfaceNotFound;
  auto r2 = newClient(w2)->resolve(runtime::Background());
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(Is(r2.error(), component::iface::ErrIfaceNotFound));
  EXPECT_EQ(w2->discoveries.load(), 0);
}

TEST(DhcpClient, CallerLeavesWhileTheDiscoveryGoesOn) {
  auto w = std::make_shared<World>();
  w->gate = runtime::NewSignal();
  auto c = newClient(w);
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), milliseconds(30));
  auto r = c->resolve(ctx);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), runtime::ErrContextDeadlineExceeded));
  // The discovery runs under its own minute, not the caller's context.
  ASSERT_TRUE(w->started->Wait(runtime::DeadlineAfter(seconds(5))));
  {
    std::lock_guard lk(w->mu);
    auto left = w->discoverDeadline - runtime::Now();
    EXPECT_GT(left, seconds(50));
    EXPECT_LE(left, kDHCPDiscoveryTimeout);
  }

  w->gate->Fire();
  auto later = c->resolve(runtime::Background());
  ASSERT_TRUE(later.ok()) << later.error().Text();
  EXPECT_EQ(w->discoveries.load(), 1);
}

// ---- the offer receiver, fed from a loopback socket ----

net::AddrPort loopback0() {
  return net::AddrPort{IP::V4(127, 0, 0, 1), 0};
}

std::vector<uint8_t> offer(uint32_t xid, std::vector<uint8_t> dns,
                           dhcp4::MessageType type = dhcp4::MessageType::Offer) {
  dhcp4::Message m;
  m.op = dhcp4::OpCode::BootReply;
  m.xid = xid;
  m.Set(dhcp4::opt::DHCPMessageType, {static_cast<uint8_t>(type)});
  if (!dns.empty()) m.Set(dhcp4::opt::DomainNameServer, std::move(dns));
  return *m.Pack();
}

TEST(DhcpOfferReceiver, TakesTheFirstMatchingOffer) {
  auto rx = net::ListenUdp(loopback0());
  auto tx = net::ListenUdp(loopback0());
  ASSERT_TRUE(rx.ok() && tx.ok());
  net::Addr to = (*rx)->LocalAddr();
  const uint32_t xid = 0xC0FFEE;
  std::vector<uint8_t> notDhcp(300, 0x41);
  std::vector<uint8_t> big = offer(xid, {192, 0, 2, 66});
  big.resize(1400, 0);  // cut to 576 bytes on receipt, which still reads
  for (const auto& d : {
           notDhcp, offer(xid + 1, {192, 0, 2, 5}),                               // another transaction
           offer(xid, {192, 0, 2, 6}, dhcp4::MessageType::Ack),                   // not an offer
           offer(xid, {192, 0, 2, 7, 192, 0, 2, 8}), offer(xid, {192, 0, 2, 9}),  // too late
       }) {
    ASSERT_FALSE((*tx)->WriteTo(d, to).err);
  }
  auto results = std::make_shared<runtime::Chan<std::vector<IP>>>(1);
  net::PacketConnPtr conn = *rx;
  receiveOffer(conn, xid, results);

  std::vector<IP> got;
  ASSERT_EQ(results->Recv(got), runtime::ChanStatus::Ok);
  EXPECT_EQ(got, (std::vector<IP>{IP::V4(192, 0, 2, 7), IP::V4(192, 0, 2, 8)}));
  EXPECT_EQ(results->Recv(got), runtime::ChanStatus::Closed);
  // The later offer was never read.
  std::array<uint8_t, 600> buf;
  (*rx)->SetReadDeadline(runtime::DeadlineAfter(seconds(5)));
  auto left = (*rx)->ReadFrom(buf);
  ASSERT_FALSE(left.err);
  EXPECT_EQ(dhcp4::Parse({buf.data(), left.n})->DNS()->at(0), IP::V4(192, 0, 2, 9));

  // A datagram longer than the buffer is cut to it and still read.
  ASSERT_FALSE((*tx)->WriteTo(big, to).err);
  auto again = std::make_shared<runtime::Chan<std::vector<IP>>>(1);
  receiveOffer(conn, xid, again);
  ASSERT_EQ(again->Recv(got), runtime::ChanStatus::Ok);
  EXPECT_EQ(got, std::vector<IP>{IP::V4(192, 0, 2, 66)});
}

TEST(DhcpOfferReceiver, EndsWithoutAValue) {
  auto rx = net::ListenUdp(loopback0());
  auto tx = net::ListenUdp(loopback0());
  ASSERT_TRUE(rx.ok() && tx.ok());
  net::PacketConnPtr conn = *rx;
  std::vector<IP> got;

  // An offer without name servers, and one whose option is malformed.
  for (auto d : {offer(5, {}), offer(5, {192, 0, 2})}) {
    ASSERT_FALSE((*tx)->WriteTo(d, conn->LocalAddr()).err);
    auto results = std::make_shared<runtime::Chan<std::vector<IP>>>(1);
    receiveOffer(conn, 5, results);
    EXPECT_EQ(results->Recv(got), runtime::ChanStatus::Closed);
  }

  // A socket closed under the receiver ends it too.
  auto results = std::make_shared<runtime::Chan<std::vector<IP>>>(1);
  std::atomic<pid_t> receiver{0};
  std::thread t([&] {
    receiver = net::nettest::ThreadId();
    receiveOffer(conn, 5, results);
  });
  EXPECT_TRUE(net::nettest::Blocked(receiver, "the receiver's read"));
  conn->Close();
  t.join();
  EXPECT_EQ(results->Recv(got), runtime::ChanStatus::Closed);
}

TEST(DhcpDiscovery, UnknownInterfaceFailsBeforeSending) {
  auto r = ResolveDNSFromDHCP(runtime::Background(), "zq-no-such9");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("interface not found"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace zantor::dns
