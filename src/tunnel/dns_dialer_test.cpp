/*
 * Exercises the DNS dialer against real loopback sockets, with a map-backed resolver and an
 * adapter that refuses everything standing in for its collaborators. The direct test sends a
 * datagram and opens a TCP connection by host name, once with no proxy name and once through the
 * rules. The failure test checks that errors from resolution, interface binding and missing UDP
 * support reach the caller, and the last test opens a packet connection without sending anything.
 */
#include "tunnel/dns_dialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "runtime/context.h"

namespace zantor::tunnel {
namespace {

namespace net = platform::net;
namespace res = component::resolver;
using net::IP;
using runtime::Error;
using runtime::Result;

// Answers from names and counts IPv4 lookups in calls. LookupIP delegates to LookupIPv4, so either
// entry point adds exactly one; IPv6 queries always fail and are not counted.
class MapResolver final : public res::Resolver {
 public:
  std::map<std::string, IP> names;
  std::atomic<int> calls{0};
  void ClearCache() override {}
  Result<res::Bytes> ExchangeContext(const Context&, std::span<const uint8_t>) override {
    return Error::New("not here");
  }
  bool Invalid() const override { return true; }
  Result<std::vector<IP>> LookupIP(const Context& ctx, const std::string& h) override {
    return LookupIPv4(ctx, h);
  }
  Result<std::vector<IP>> LookupIPv4(const Context&, const std::string& h) override {
    ++calls;
    auto it = names.find(h);
    // Misses are counted too, and return the resolver package's own error value so a test can
    // recognise it after it has passed through the dialer.
    if (it == names.end()) return res::ErrIPNotFound;
    return std::vector<IP>{it->second};
  }
  Result<std::vector<IP>> LookupIPv6(const Context&, const std::string&) override {
    return res::ErrIPNotFound;
  }
  void ResetConnection() override {}
  Result<res::Bytes> ResolveECH(const Context&, const std::string&) override { return Error::New("no"); }
};

// An adapter that offers no UDP; dials are refused.
class NoUdpAdapter final : public constant::ProxyAdapter {
 public:
  std::string Addr() const override { return "192.0.2.1:1"; }
  Error Close() override { return {}; }
  Result<constant::ConnPtr> DialContext(const Context&, constant::Metadata&) override {
    return Error::New("no");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Result<constant::PacketConnPtr> ListenPacketContext(const Context&, constant::Metadata&) override {
    return Error::New("no");
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return "carrier"; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata&, bool) override { return nullptr; }
};

const IP kLo = IP::V4(127, 0, 0, 1);

TEST(DNSDialer, DirectUdpAndTcp) {
  // Port 0 lets the system pick a free port, which is read back from LocalAddr when the address is
  // built.
  auto udp = net::ListenUdp(net::AddrPort{kLo, 0});
  ASSERT_TRUE(udp.ok());
  net::nettest::ScriptedPeer tcp(
      std::vector<net::nettest::PeerScript>(1));  // takes each connection and ends it
  auto r = std::make_shared<MapResolver>();
  r->names["dns.test"] = kLo;

  int dials = 0;
  // With a null adapter the name alone decides the path. Both names must end at the same local
  // sockets, so the rules have to route this destination to something that can reach loopback.
  for (const char* name : {"", "RULES"}) {
    auto d = NewDNSDialer(r, nullptr, name);
    // UDP by name: resolved with the dialer's resolver, one datagram per write.
    auto c = d->DialContext(runtime::Background(), "udp",
                            "dns.test:" + std::to_string((*udp)->LocalAddr().addrPort.port));
    ASSERT_TRUE(c.ok()) << name << ": " << c.error().Text();
    uint8_t ping[] = {1, 2, 3};
    ASSERT_FALSE((*c)->Write(ping).err);
    uint8_t buf[16];
    auto got = (*udp)->ReadFrom(buf);
    ASSERT_FALSE(got.err);
    // The three bytes of ping arrive as one datagram, showing that the write was neither split nor
    // padded.
    EXPECT_EQ(got.n, 3u);
    (*c)->Close();

    auto t = d->DialContext(runtime::Background(), "tcp", "dns.test:" + std::to_string(tcp.Addr().port));
    ASSERT_TRUE(t.ok()) << name << ": " << t.error().Text();
    // The peer's finished count is cumulative across the loop, so it must reach 1 on the first
    // pass and 2 on the second.
    EXPECT_TRUE(tcp.WaitFinished(++dials));
    (*t)->Close();
  }
  // Two names times one UDP and one TCP dial need at least four lookups; the bound is loose
  // because a dial may query more than once.
  EXPECT_GE(r->calls.load(), 4);
}

TEST(DNSDialer, FailuresComeBackBeforeAnyDial) {
  auto r = std::make_shared<MapResolver>();
  auto d = NewDNSDialer(r, nullptr, "");
  auto unresolved = d->DialContext(runtime::Background(), "udp", "nowhere.test:53");
  ASSERT_FALSE(unresolved.ok());
  // The resolver's error must still be identifiable, not replaced by a generic one.
  EXPECT_TRUE(runtime::Is(unresolved.error(), res::ErrIPNotFound));
  EXPECT_FALSE(d->DialContext(runtime::Background(), "udp", "no-port").ok());

  // A name that is neither a registered proxy nor an interface.
  auto iface = NewDNSDialer(r, nullptr, "eth9")->DialContext(runtime::Background(), "udp", "127.0.0.1:53");
  // The target is a literal address, so the failure cannot come from a missing host name.
  EXPECT_FALSE(iface.ok());

  auto carrier = NewDNSDialer(r, std::make_shared<NoUdpAdapter>(), "");
  auto viaUdp = carrier->DialContext(runtime::Background(), "udp", "127.0.0.1:53");
  ASSERT_FALSE(viaUdp.ok());
  // The adapter's own ListenPacketContext would answer "no", so this text proves the UDP check ran
  // first.
  EXPECT_EQ(viaUdp.error().Text(), "proxy adapter [carrier] UDP is not supported");
  auto listen = carrier->ListenPacket(runtime::Background(), "udp", "127.0.0.1:53");
  ASSERT_FALSE(listen.ok());
  EXPECT_EQ(listen.error().Text(), "proxy adapter [carrier] UDP is not supported");
}

TEST(DNSDialer, ListenPacketDirect) {
  auto r = std::make_shared<MapResolver>();
  // Nothing is sent, so no server has to listen on port 53.
  auto pc = NewDNSDialer(r, nullptr, "")->ListenPacket(runtime::Background(), "udp", "127.0.0.1:53");
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  (*pc)->Close();
}

}  // namespace
}  // namespace zantor::tunnel
