#include "transport/vless/vless.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"

namespace zantor::transport::vless {
namespace {

namespace net = platform::net;
using Bytes = std::vector<uint8_t>;

struct tcpPair {
  net::ConnPtr a, b;
};

tcpPair makePair() {
  auto p = net::nettest::TcpPair().value();
  return {p.a, p.b};
}

Bytes readN(net::Conn& c, size_t n) {
  Bytes b(n);
  auto r = runtime::ReadFull(c, b);
  EXPECT_FALSE(r.err) << r.err.Text();
  return b;
}

Client testClient(bool vision = false) {
  Client c;
  for (int i = 0; i < 16; ++i) c.uuid[i] = uint8_t(0xa0 + i);
  if (vision) c.addons = Addons{std::string(XRV), {}};
  return c;
}

TEST(VlessTest, AddonsEncoding) {
  auto e = EncodeAddons({std::string(XRV), {}});
  ASSERT_EQ(e.size(), 18u);
  EXPECT_EQ(e[0], 0x0a);
  EXPECT_EQ(e[1], 0x10);
  EXPECT_EQ(std::string(e.begin() + 2, e.end()), XRV);
  EXPECT_TRUE(EncodeAddons({}).empty());
  EXPECT_EQ(EncodeAddons({"", {1, 2}}), (Bytes{0x12, 2, 1, 2}));
}

TEST(VlessTest, RequestHeaders) {
  Client c = testClient();
  Bytes id(c.uuid.begin(), c.uuid.end());
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // A domain destination without add-ons, then payload.
  auto ab = DomainAddr("a.b", 80, false, false);
  ASSERT_TRUE(ab);
  EXPECT_EQ(EncodeRequest(c.uuid, std::nullopt, *ab, Bytes{'x'}),
            cat({{0}, id, {0, 1, 0, 0x50, 2, 3, 'a', '.', 'b', 'x'}}));
  // IPv4 over UDP with the flow's add-ons.
  DstAddr v4{true, AtypIPv4, {1, 2, 3, 4}, 53, false};
  auto withFlow = EncodeRequest(c.uuid, Addons{std::string(XRV), {}}, v4, {});
  ASSERT_EQ(withFlow.size(), 1 + 16 + 1 + 18 + 1 + 2 + 1 + 4u);
  EXPECT_EQ(withFlow[17], 18);
  EXPECT_EQ(withFlow[36], CommandUDP);
  // The mux command carries no address: 19 + A bytes.
  DstAddr mux = v4;
  mux.Mux = true;
  EXPECT_EQ(EncodeRequest(c.uuid, std::nullopt, mux, {}), cat({{0}, id, {0, 3}}));
  // 255 is the widest name the length byte holds.
  EXPECT_TRUE(DomainAddr(std::string(255, 'a'), 1, false, false));
  EXPECT_FALSE(DomainAddr(std::string(256, 'a'), 1, false, false));
}

// The header travels with the first write only, also when that write is
// empty; later writes go straight through.
TEST(VlessTest, HeaderGoesWithTheFirstWrite) {
  auto [a, b] = makePair();
  auto dst = *DomainAddr("a.b", 80, false, false);
  auto c = std::make_shared<Conn>(a, testClient(), dst);
  EXPECT_TRUE(c->NeedHandshake());
  EXPECT_FALSE(c->WriterReplaceable());
  auto w = c->Write({});
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 0u);
  EXPECT_FALSE(c->NeedHandshake());
  EXPECT_TRUE(c->WriterReplaceable());
  Bytes hello{'h', 'i'};
  EXPECT_EQ(c->Write(hello).n, 2u);
  auto got = readN(*b, 26 + 2);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(Bytes(got.end() - 7, got.end()), (Bytes{2, 3, 'a', '.', 'b', 'h', 'i'}));
  a->Close();
  b->Close();
}

TEST(VlessTest, ResponseHeader) {
  struct Case {
    const char* name;
    Bytes server;
    std::string want;  // payload read, or the error text
    bool fails;
  };
  const Case cases[] = {
      {"no add-ons", {0, 0, 'o', 'k'}, "ok", false},
      {"add-ons discarded", {0, 3, 9, 9, 9, 'o', 'k'}, "ok", false},
      {"wrong version", {1, 0, 'o', 'k'}, "unexpected response version", true},
      // The add-ons are cut short: reported, never handed out as data.
      {"add-ons cut short", {0, 5, 9}, "unexpected EOF", true},
      {"short header", {0}, "unexpected EOF", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [a, b] = makePair();
    auto c = std::make_shared<Conn>(a, testClient(), *DomainAddr("a.b", 80, false, false));
    ASSERT_FALSE(b->Write(tc.server).err);
    b->Close();
    EXPECT_FALSE(c->ReaderReplaceable());
    Bytes buf(16);
    auto r = c->Read(buf);
    if (tc.fails) {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Text(), tc.want);
      EXPECT_FALSE(c->ReaderReplaceable());
    } else {
      ASSERT_FALSE(r.err) << r.err.Text();
      std::string got(buf.begin(), buf.begin() + r.n);
      if (got.size() < tc.want.size()) {
        auto more = c->Read(std::span(buf).subspan(r.n));
        got.append(buf.begin() + r.n, buf.begin() + r.n + more.n);
      }
      EXPECT_EQ(got, tc.want);
      EXPECT_TRUE(c->ReaderReplaceable());
    }
    a->Close();
  }
}

TEST(VlessTest, VisionNeedsTheOuterTLSClient) {
  auto [a, b] = makePair();
  auto c = NewConn(a, testClient(true), *DomainAddr("a.b", 80, false, false));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
  auto plain = NewConn(a, testClient(), *DomainAddr("a.b", 80, false, false));
  EXPECT_TRUE(plain);
  a->Close();
  b->Close();
}

TEST(VlessTest, PacketFraming) {
  auto [a, b] = makePair();
  auto rAddr = net::Addr::Udp(*net::AddrPort::Parse("192.0.2.7:53"));
  PacketConn pc(a, rAddr);
  // One write per datagram: length, then payload.
  ASSERT_FALSE(pc.WriteTo(Bytes{1, 2, 3}, {}).err);
  EXPECT_EQ(readN(*b, 5), (Bytes{0, 3, 1, 2, 3}));
  // Larger than the 16-bit length can say: refused, nothing written.
  Bytes huge(65536);
  auto w = pc.WriteTo(huge, {});
  EXPECT_TRUE(w.err);
  EXPECT_EQ(w.n, 0u);
  huge.resize(65535);
  ASSERT_FALSE(pc.WriteTo(huge, {}).err);
  EXPECT_EQ(readN(*b, 2), (Bytes{0xff, 0xff}));
  readN(*b, 65535);

  // A datagram too large for the caller fails with "short buffer" and is
  // drained: the next one arrives whole.
  ASSERT_FALSE(b->Write(Bytes{0, 6, 1, 2, 3, 4, 5, 6, 0, 2, 7, 8}).err);
  uint8_t small[4];
  auto r = pc.ReadFrom(small);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "short buffer");
  r = pc.ReadFrom(small);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(small[0], 7);
  EXPECT_EQ(small[1], 8);
  EXPECT_EQ(r.addr.String(), rAddr.String());

  // Cut inside a datagram: the framing is gone for good.
  ASSERT_FALSE(b->Write(Bytes{0, 9, 1}).err);
  b->Close();
  uint8_t buf[16];
  auto cut = pc.ReadFrom(buf);
  ASSERT_TRUE(cut.err);
  auto again = pc.ReadFrom(buf);
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.Text(), cut.err.Text());
  a->Close();
}

}  // namespace
}  // namespace zantor::transport::vless
