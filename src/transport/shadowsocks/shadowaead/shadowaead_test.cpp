/*
 * Tests the AEAD stream and packet layers against exact sizes, altered input and the shared
 * connection contracts. memConn stands in for the network: what one Conn writes into it can be
 * joined and fed to another as input. sealedStream builds chunks by hand, to reach cases that
 * Write does not produce, such as lengths with high bits set or a changed byte. The last part runs
 * the contract macros over real TCP and UDP sockets on the local host.
 */
#include "transport/shadowsocks/shadowaead/shadowaead.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"

namespace zantor::transport::shadowsocks::shadowaead {
namespace {

namespace net = platform::net;

// Records each write; reads come from input.
class memConn final : public net::Conn {
 public:
  // Kept apart rather than joined, so a test can check where one write ends and the next begins.
  std::vector<Bytes> writes;
  Bytes input;
  size_t off = 0;
  IoResult Read(std::span<uint8_t> p) override {
    // Running out of input reads as a clean end of stream, also when input was empty from the
    // start.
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
  Bytes All() const {
    Bytes out;
    for (auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

// The same fixed key each time, so separately built writers and readers understand each other.
CipherPtr cipher32() {
  return *Chacha20Poly1305(Bytes(32, 1));
}

TEST(EngineAead, ConstructorsCheckKeys) {
  EXPECT_EQ(Chacha8Poly1305(Bytes(16)).error().Text(), "key size error: need 32 bytes");
  // 20 bytes is no AES key length, and the error names the length given, while the ChaCha error
  // names the length needed.
  EXPECT_EQ(AESGCM(Bytes(20)).error().Text(), "crypto/aes: invalid key size 20");
  EXPECT_EQ((*AESCCM(Bytes(16)))->SaltSize(), 16u);
  EXPECT_EQ((*AESGCM(Bytes(32)))->SaltSize(), 32u);
}

TEST(EngineAead, WritesSaltThenChunksAndEndOfStream) {
  auto mc = std::make_shared<memConn>();
  auto c = std::make_shared<Conn>(mc, cipher32());
  EXPECT_EQ(c->Write({}).n, 0u);  // an empty write is a no-op
  EXPECT_TRUE(mc->writes.empty());
  Bytes data(40000, 3);
  auto w = c->Write(data);
  EXPECT_EQ(w.n, 40000u);
  // One write for the salt and three for the chunks: 40000 = 16383 + 16383 + 7234. Each chunk adds
  // 34 bytes, 2 for the length and 16 for each of the two tags.
  ASSERT_EQ(mc->writes.size(), 4u);
  EXPECT_EQ(mc->writes[0].size(), 32u);  // the salt alone
  EXPECT_EQ(mc->writes[1].size(), 16383u + 34);
  EXPECT_EQ(mc->writes[2].size(), 16383u + 34);
  EXPECT_EQ(mc->writes[3].size(), 7234u + 34);
  ASSERT_FALSE(c->WriteEndOfStream());
  // The end marker is a sealed length alone: 2 + 16 bytes.
  EXPECT_EQ(mc->writes[4].size(), 18u);

  // The other end reads the data, then "zero chunk", for good.
  auto in = std::make_shared<memConn>();
  in->input = mc->All();
  auto r = std::make_shared<Conn>(in, cipher32());
  Bytes got(40000);
  ASSERT_FALSE(runtime::ReadFull(*r, got).err);
  EXPECT_EQ(got, data);
  uint8_t buf[10];
  EXPECT_EQ(r->Read(buf).err, ErrZeroChunk);
  // The second read must fail from the kept error; reading memConn again would give an end of
  // stream instead.
  EXPECT_EQ(r->Read(buf).err, ErrZeroChunk);
}

// Chunks sealed by hand under a salt of 32 zero bytes.
Bytes sealedStream(std::initializer_list<std::pair<uint16_t, Bytes>> chunks, size_t tamperAt = 0) {
  // The length field is passed separately from the payload, so the two may disagree. tamperAt is
  // an offset into the whole stream, salt included, and 0 means no change. The salt is fixed, and
  // the nonce must step after each seal just as the reader's does.
  auto c = cipher32();
  Bytes salt(32, 0), out = salt;
  auto a = c->Encrypter(salt);
  Bytes nonce(12, 0);
  auto inc = [&] {
    for (auto& b : nonce)
      if (++b) break;
  };
  for (const auto& [lenField, payload] : chunks) {
    uint8_t len[2] = {uint8_t(lenField >> 8), uint8_t(lenField)};
    auto l = a->Seal(nonce, len, {});
    inc();
    auto p = a->Seal(nonce, payload, {});
    inc();
    out.insert(out.end(), l->begin(), l->end());
    out.insert(out.end(), p->begin(), p->end());
  }
  if (tamperAt) out[tamperAt] ^= 1;
  return out;
}

TEST(EngineAead, ReaderMasksLengthsAndKeepsFailures) {
  // Top bits set, low 14 bits 5: a 5-byte payload.
  auto in = std::make_shared<memConn>();
  // 0xC005 is 1100 0000 0000 0101 in binary; masking with 0x3FFF drops the top two bits and leaves
  // 5.
  in->input = sealedStream({{0xC005, Bytes(5, 9)}});
  Conn c(in, cipher32());
  uint8_t buf[100];
  auto r = c.Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 5u);

  // A 100-byte chunk through a 10-byte buffer: ten reads, one chunk read.
  auto in2 = std::make_shared<memConn>();
  in2->input = sealedStream({{100, Bytes(100, 4)}});
  Conn c2(in2, cipher32());
  for (int i = 0; i < 10; i++) {
    auto rr = c2.Read(std::span(buf, 10));
    ASSERT_EQ(rr.n, 10u);
    // The first read already takes the whole chunk from the input, so the offset stands at the end
    // from then on and the other nine reads are served from the buffer.
    EXPECT_EQ(in2->off, in2->input.size());
  }
  // The input ended between chunks, so this is a plain end of stream.
  EXPECT_EQ(c2.Read(buf).err, runtime::ErrEOF);

  // A changed byte in the first payload: the open error, and the same on
  // every later read, though a valid chunk follows.
  auto in3 = std::make_shared<memConn>();
  // The salt takes 32 bytes and the sealed length 18, so this offset, 51, is the second byte of
  // the first sealed payload. The length itself still opens.
  in3->input = sealedStream({{3, Bytes(3, 1)}, {3, Bytes(3, 2)}}, 32 + 18 + 1);
  Conn c3(in3, cipher32());
  auto e1 = c3.Read(buf);
  EXPECT_EQ(e1.err, Aead::ErrOpen());
  EXPECT_EQ(c3.Read(buf).err, Aead::ErrOpen());
}

TEST(EngineAead, Packets) {
  auto c = cipher32();
  Bytes buf(65536);
  auto p = Pack(buf, Bytes(100, 5), *c);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->size(), 32u + 100 + 16);
  Bytes pkt(p->begin(), p->end()), out(200);
  auto u = Unpack(out, pkt, *c);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(Bytes(u->begin(), u->end()), Bytes(100, 5));
  // 40 bytes hold the 32-byte salt but only 8 of the 16 tag bytes; the 20 bytes below do not even
  // hold the salt.
  EXPECT_EQ(Unpack(out, Bytes(40), *c).error(), ErrShortPacket);
  EXPECT_EQ(Unpack(out, Bytes(20), *c).error(), ErrShortPacket);
  // One byte too many: the packet would need 65537 bytes. The next line drops that byte and fills
  // the buffer exactly.
  EXPECT_TRUE(runtime::Is(Pack(buf, Bytes(65536 - 32 - 15), *c).error(), runtime::ErrShortBuffer));
  EXPECT_TRUE(Pack(buf, Bytes(65536 - 32 - 16), *c).ok());

  // XChaCha8 and XChaCha20 of the same key and salt differ.
  Bytes salt(32, 7), key(32, 8);
  auto a8 = (*XChacha8Poly1305(key))->Encrypter(salt);
  auto a20 = (*XChacha20Poly1305(key))->Encrypter(salt);
  // The extended-nonce kinds take 24 bytes, where the plain ChaCha20 kind above takes 12.
  Bytes nonce(24, 0);
  EXPECT_NE(*a8->Seal(nonce, Bytes(64, 0), {}), *a20->Seal(nonce, Bytes(64, 0), {}));
}

// Both ends share one cipher object, which works because each Conn keeps its own nonces and each
// direction has its own salt.
runtime::Result<net::nettest::ConnPair> pair(CipherPtr c) {
  auto tcp = net::nettest::TcpPair();
  if (!tcp) return tcp.error();
  return net::nettest::ConnPair{std::make_shared<Conn>(tcp->a, c), std::make_shared<Conn>(tcp->b, c),
                                nullptr};
}

runtime::Result<net::nettest::PacketPair> packetPair(CipherPtr c) {
  // Port 0 lets the system choose a free port, so the address to send to has to be read back from
  // the second socket.
  auto a = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!a) return a.error();
  auto b = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!b) return b.error();
  return net::nettest::PacketPair{std::make_shared<PacketConn>(*a, c), std::make_shared<PacketConn>(*b, c),
                                  (*b)->LocalAddr(), nullptr};
}

// Together the three cover AES-GCM, ChaCha8 and AES-CCM, with 16, 32 and 24 byte keys and so three
// salt lengths.
ZANTOR_CONN_CONTRACT(EngineAeadGcm, [] { return pair(*AESGCM(Bytes(16, 2))); });
ZANTOR_CONN_CONTRACT(EngineAeadChaCha8, [] { return pair(*Chacha8Poly1305(Bytes(32, 2))); });
ZANTOR_PACKET_CONTRACT(EngineAeadPacketCcm, [] { return packetPair(*AESCCM(Bytes(24, 2))); });

}  // namespace
}  // namespace zantor::transport::shadowsocks::shadowaead
