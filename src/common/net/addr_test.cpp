// The small wrappers: custom addresses, the bound packet connection, the
// reference-holding connection and NeedHandshake.
#include "common/net/addr.h"

#include <gtest/gtest.h>

#include "common/net/bind.h"
#include "common/net/deadline/pipe.h"
#include "common/net/refconn.h"

namespace zantor::common::net {
namespace {

TEST(CustomAddr, ReportsTheChosenNameAndKeepsTheRawAddress) {
  auto raw = Addr::Udp(*platform::net::AddrPort::Parse("127.0.0.1:5353"));
  customAddr a = NewCustomAddr("proxy-a", "0f6c-uuid", raw);
  EXPECT_EQ(a.Network(), "proxy-a");
  EXPECT_EQ(a.String(), "0f6c-uuid");
  EXPECT_EQ(a.RawAddr(), raw);
  Addr as = a.ToAddr();
  EXPECT_EQ(as.network, "proxy-a");
  EXPECT_EQ(as.String(), "0f6c-uuid");
  EXPECT_EQ(as.addrPort, raw.addrPort);
}

// A packet connection without an address of its own, echoing to itself.
class loopPacketConn : public platform::net::PacketConn {
 public:
  std::string last;
  Addr lastTo;
  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    // The stored datagram is cut to the size of p and is not consumed, so repeated reads return it
    // again. Before the first write this yields 0 bytes without an error, on which
    // bindPacketConn::Read would loop forever, so a test has to write first.
    size_t n = std::min(p.size(), last.size());
    std::copy_n(last.begin(), n, p.begin());
    return {n, Addr::Named("udp", "anyone:1"), {}};
  }
  IoResult WriteTo(std::span<const uint8_t> p, const Addr& to) override {
    last.assign(p.begin(), p.end());
    lastTo = to;
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

TEST(BindPacketConn, StreamFaceToOneRemote) {
  auto pc = std::make_shared<loopPacketConn>();
  Addr remote = Addr::Udp(*platform::net::AddrPort::Parse("10.0.0.1:53"));
  auto c = NewBindPacketConn(pc, remote);
  EXPECT_EQ(c->LocalAddr().String(), "0.0.0.0:0");
  EXPECT_EQ(c->LocalAddr().network, "udp");
  EXPECT_EQ(c->RemoteAddr(), remote);
  EXPECT_EQ(c->Write(runtime::AsBytes("query")).n, 5u);
  EXPECT_EQ(pc->lastTo, remote);
  uint8_t p[16];
  IoResult r = c->Read(p);
  EXPECT_EQ(std::string(p, p + r.n), "query") << "any source is accepted";
  EXPECT_NE(std::dynamic_pointer_cast<packet::EnhancePacketConn>(ExtendedConnPtr(c)), nullptr);
}

class needsHandshake final : public loopPacketConn, public HandshakeNeeder {
 public:
  bool NeedHandshake() const override { return true; }
};

TEST(NeedHandshake, LooksThroughTheChain) {
  auto [a, b] = deadline::Pipe();
  EXPECT_FALSE(NeedHandshake(Layer(a)));
  // bindPacketConn is no HandshakeNeeder itself, so the true answer has to come from the
  // connection below it, reached through Upstream.
  auto bound = NewBindPacketConn(std::make_shared<needsHandshake>(), {});
  auto top = NewRefConn(bound, nullptr);
  EXPECT_TRUE(NeedHandshake(Layer(top)));
}

TEST(RefConn, KeepsTheReferenceAsLongAsTheConnection) {
  auto [a, b] = deadline::Pipe();
  auto ref = std::make_shared<int>(3);
  std::weak_ptr<int> weak = ref;
  // The move matters: a strong reference left in the test would keep weak alive after c.reset().
  auto c = NewRefConn(a, std::move(ref));
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_FALSE(weak.expired());
  c.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zantor::common::net
