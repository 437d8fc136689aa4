#include "protocol/uot/uot.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"

namespace zantor::protocol::uot {
namespace {

namespace net = platform::net;

class memConn final : public net::Conn {
 public:
  std::vector<Bytes> writes;
  Bytes input;
  size_t off = 0;
  IoResult Read(std::span<uint8_t> p) override {
    if (off == input.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), input.size() - off);
    std::memcpy(p.data(), input.data() + off, n);
    off += n;
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

const net::Addr kDns = net::Addr::Udp({net::IP::V4(192, 0, 2, 1), 53});

TEST(Uot, FramesOfBothVersions) {
  const Bytes frame = {0x00, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x35, 0x00, 0x03, 'a', 'b', 'c'};
  Request req{false, Destination::FromAddrPort(kDns.addrPort)};

  auto s1 = std::make_shared<memConn>();
  auto v1 = NewConn(s1, req);
  EXPECT_EQ(v1->WriteTo(runtime::AsBytes("abc"), kDns).n, 3u);
  ASSERT_EQ(s1->writes.size(), 1u);
  EXPECT_EQ(s1->writes[0], frame);

  auto s2 = std::make_shared<memConn>();
  auto v2 = NewLazyConn(s2, req);
  auto lazy = std::dynamic_pointer_cast<LazyClientConn>(v2->Upstream().Conn());
  ASSERT_TRUE(lazy);
  EXPECT_TRUE(lazy->NeedHandshake());
  EXPECT_EQ(v2->WriteTo(runtime::AsBytes("abc"), kDns).n, 3u);
  EXPECT_FALSE(lazy->NeedHandshake());
  Bytes first = {0x00, 0x01, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x35};
  first.insert(first.end(), frame.begin(), frame.end());
  ASSERT_EQ(s2->writes.size(), 1u);
  EXPECT_EQ(s2->writes[0], first);
  v2->WriteTo(runtime::AsBytes("abc"), kDns);
  EXPECT_EQ(s2->writes[1], frame);

  // Names: family 2 in frames, 3 in the request header.
  auto s3 = std::make_shared<memConn>();
  auto v3 = NewLazyConn(s3, Request{false, Destination::FromFqdn("a.b", 53)});
  v3->WriteTo(runtime::AsBytes("x"), net::Addr::Named("udp", "a.b:53"));
  EXPECT_EQ(s3->writes[0], (Bytes{0, 3, 3, 'a', '.', 'b', 0, 53, 2, 3, 'a', '.', 'b', 0, 53, 0, 1, 'x'}));
}

TEST(Uot, ReadsAndTheirFailures) {
  auto s = std::make_shared<memConn>();
  // An empty datagram, then one of 200 bytes.
  s->input = {0x00, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x35, 0x00, 0x00, 0x02, 0x01, 'h', 0x00, 0x35, 0x00, 0xC8};
  s->input.resize(s->input.size() + 200, 7);
  auto c = NewConn(s, Request{});
  uint8_t buf[100];
  auto r = c->ReadFrom(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.addr.String(), "192.0.2.1:53");
  r = c->ReadFrom(buf);
  EXPECT_EQ(r.err.Text(), "UoT read: short buffer");
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrShortBuffer));
  // The payload is still in the stream: the connection stays broken
  // rather than reading from the middle of it.
  EXPECT_EQ(c->ReadFrom(std::span(buf, sizeof buf)).err, r.err);

  // A family byte outside 0..2.
  auto s2 = std::make_shared<memConn>();
  s2->input = {9, 0, 0};
  EXPECT_EQ(NewConn(s2, Request{})->ReadFrom(buf).err.Text(), "unknown address family: 9");

  // Longer than the length field can say: refused, nothing written.
  auto s3 = std::make_shared<memConn>();
  auto c3 = NewConn(s3, Request{});
  EXPECT_TRUE(c3->WriteTo(Bytes(65536), kDns).err);
  EXPECT_TRUE(s3->writes.empty());
  EXPECT_FALSE(c3->WriteTo(Bytes(65535), kDns).err);
}

// The request header of version 2 for an IPv4 destination: connect flag,
// address type, address and port.
constexpr size_t kV2HeaderSize = 8;

runtime::Result<net::nettest::PacketPair> uotPair(bool v2) {
  auto p = net::nettest::TcpPair();
  if (!p) return p.error();
  Request req{false, Destination::FromAddrPort(kDns.addrPort)};
  net::PacketConnPtr client = v2 ? NewLazyConn(p->a, req) : NewConn(p->a, req);
  // The server side speaks the same frames, after version 2's header.
  net::ConnPtr server = p->b;
  if (v2) server = net::nettest::SkipFirst(server, kV2HeaderSize);
  return net::nettest::PacketPair{client, NewConn(server, Request{}), kDns, nullptr};
}

// Version 2's stream itself: the header goes in front of the first write.
runtime::Result<net::nettest::ConnPair> lazyStreamPair() {
  auto p = net::nettest::TcpPair();
  if (!p) return p;
  p->a = std::make_shared<LazyClientConn>(p->a, Request{false, Destination::FromAddrPort(kDns.addrPort)});
  p->b = net::nettest::SkipFirst(p->b, kV2HeaderSize);
  return p;
}

ZANTOR_PACKET_CONTRACT(UotV1, [] { return uotPair(false); });
ZANTOR_PACKET_CONTRACT(UotV2, [] { return uotPair(true); });
ZANTOR_CONN_CONTRACT(UotLazyClientConn, lazyStreamPair);

}  // namespace
}  // namespace zantor::protocol::uot
