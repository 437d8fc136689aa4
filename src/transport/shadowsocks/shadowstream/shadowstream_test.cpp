/*
 * Tests the stream-cipher connection and its packet form at two levels. Scripted cases run a Conn
 * over memConn, which records each write and plays back prepared reads, so IV order, piece sizes
 * and error delivery can be checked exactly. The packet case calls Pack and UnpackInplace on one
 * buffer. The contract suites at the end run both forms between two live ends that share a cipher.
 */
#include "transport/shadowsocks/shadowstream/shadowstream.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"

namespace zantor::transport::shadowsocks::shadowstream {
namespace {

namespace net = platform::net;

class memConn final : public net::Conn {
 public:
  std::vector<Bytes> writes;
  // Each read returns the next entry (bytes, error), so a read can give
  // bytes and an error together as a careless layer might.
  std::vector<std::pair<Bytes, Error>> reads;
  IoResult Read(std::span<uint8_t> p) override {
    if (reads.empty()) return {0, runtime::ErrEOF};
    // The entry is copied whole whatever the size of p, so a scripted entry must fit the buffer of
    // the read that takes it.
    auto [b, e] = reads.front();
    reads.erase(reads.begin());
    if (!b.empty()) std::memcpy(p.data(), b.data(), b.size());
    return {b.size(), e};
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

TEST(EngineStream, ConstructorsCheckKeys) {
  EXPECT_EQ(ChaCha20(Bytes(16)).error().Text(), "key size error: need 32 bytes");
  EXPECT_EQ(AESCTR(Bytes(15)).error().Text(), "crypto/aes: invalid key size 15");
  EXPECT_TRUE(RC4MD5(Bytes(3)).ok());
  EXPECT_TRUE(RC4MD5(Bytes(40)).ok());
  EXPECT_EQ((*Xchacha20(Bytes(32)))->IVSize(), 24u);
}

// 5000 bytes must leave as 2048 + 2048 + 904 behind an IV in its own write, four writes in all.
// Both early fetches must give the IV that is later sent, since a protocol above may already have
// used it.
TEST(EngineStream, WritesIvThenPiecesAndLeavesTheCallersBytes) {
  auto mc = std::make_shared<memConn>();
  auto c = std::make_shared<Conn>(mc, *AESCFB(Bytes(16, 1)));
  auto iv = c->ObtainWriteIV();
  ASSERT_TRUE(iv.ok());
  EXPECT_EQ(*c->ObtainWriteIV(), *iv);
  Bytes data(5000, 0x42);
  const Bytes copy = data;
  auto w = c->Write(data);
  EXPECT_EQ(w.n, 5000u);
  EXPECT_EQ(data, copy);
  ASSERT_EQ(mc->writes.size(), 4u);
  EXPECT_EQ(mc->writes[0], *iv);
  EXPECT_EQ(mc->writes[1].size(), 2048u);
  EXPECT_EQ(mc->writes[2].size(), 2048u);
  EXPECT_EQ(mc->writes[3].size(), 904u);
  EXPECT_EQ(c->Write({}).n, 0u);
  EXPECT_EQ(mc->writes.size(), 4u);
}

// The ciphertext is made with the same cipher and IV, then arrives together with EOF. The first
// read must give the five bytes without the error and the second the error, or the end of a stream
// would be lost.
TEST(EngineStream, BytesThatComeWithAnErrorAreDelivered) {
  auto cipher = *Chacha20IETF(Bytes(32, 5));
  Bytes iv(12, 9);
  auto enc = *cipher->Encrypter(iv);
  Bytes msg = {'h', 'e', 'l', 'l', 'o'};
  Bytes ct = msg;
  enc->XorInPlace(ct);
  auto mc = std::make_shared<memConn>();
  mc->reads = {{iv, {}}, {ct, runtime::ErrEOF}};
  Conn c(mc, cipher);
  uint8_t buf[16];
  auto r = c.Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Bytes(buf, buf + r.n), msg);
  EXPECT_EQ(c.Read(buf).err, runtime::ErrEOF);

  // A layer below that gives nothing and no error is asked again.
  auto mc2 = std::make_shared<memConn>();
  mc2->reads = {{iv, {}}, {{}, {}}, {{}, {}}, {ct, {}}};
  Conn c2(mc2, cipher);
  r = c2.Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Bytes(buf, buf + r.n), msg);
}

TEST(EngineStream, Packets) {
  auto c = *AESCTR(Bytes(16, 1));
  Bytes buf(65536);
  // The IV takes 16 bytes of the packet: 65521 + 16 is one byte more than buf holds, while 65520 +
  // 16 fills it exactly.
  EXPECT_TRUE(runtime::Is(Pack(buf, Bytes(65521), *c).error(), runtime::ErrShortBuffer));
  auto p = Pack(buf, Bytes(65520, 6), *c);
  ASSERT_TRUE(p.ok());
  auto u = UnpackInplace(*p, *c);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(Bytes(u->begin(), u->end()), Bytes(65520, 6));
  Bytes ten(10);
  // Ten bytes cannot hold even the 16-byte IV.
  EXPECT_EQ(UnpackInplace(ten, *c).error(), ErrShortPacket);
}

runtime::Result<net::nettest::ConnPair> pair(CipherPtr c) {
  auto tcp = net::nettest::TcpPair();
  if (!tcp) return tcp.error();
  return net::nettest::ConnPair{std::make_shared<Conn>(tcp->a, c), std::make_shared<Conn>(tcp->b, c),
                                nullptr};
}

// Port 0 lets the system pick a free port, so b's address is read from its bound socket.
runtime::Result<net::nettest::PacketPair> packetPair(CipherPtr c) {
  auto a = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!a) return a.error();
  auto b = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!b) return b.error();
  return net::nettest::PacketPair{std::make_shared<PacketConn>(*a, c), std::make_shared<PacketConn>(*b, c),
                                  (*b)->LocalAddr(), nullptr};
}

ZANTOR_CONN_CONTRACT(EngineStreamCfb, [] { return pair(*AESCFB(Bytes(32, 2))); });
ZANTOR_CONN_CONTRACT(EngineStreamChaCha20, [] { return pair(*ChaCha20(Bytes(32, 2))); });
ZANTOR_PACKET_CONTRACT(EngineStreamPacketRc4Md5, [] { return packetPair(*RC4MD5(Bytes(16, 2))); });

}  // namespace
}  // namespace zantor::transport::shadowsocks::shadowstream
