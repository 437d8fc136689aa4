/*
 * Checks the protocol table, the first-packet length, and both connection wrappers. Framed is a
 * tiny protocol that lets the stream Conn be tested without real authentication, through the
 * shared connection contract and through scripted reads from Chunks. For datagrams the real client
 * protocols talk over loopback UDP to ServerPackets, which applies a server half written here
 * independently of the client code. A mistake in the client's layout, tags or key derivation
 * therefore shows up as a refused or garbled datagram.
 */
#include "transport/ssr/protocol/protocol.h"

#include <gtest/gtest.h>

#include "platform/bufio/forward.h"
#include "platform/crypto/keystream.h"
#include "platform/encoding/base64.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "runtime/context.h"
#include "transport/shadowsocks/core/core.h"
#include "transport/ssr/tools/tools.h"

namespace zantor::transport::ssr::protocol {
namespace {

namespace net = platform::net;
namespace nettest = platform::net::nettest;

TEST(PickProtocol, TableAddsOverheadAndMatchesExactly) {
  Base b{Bytes(16, 1), 5, ""};
  auto o = PickProtocol("origin", b);
  ASSERT_TRUE(o.ok());
  // The origin row adds 0, so the 5 given at the start stays. The same check at the end shows that
  // failed lookups add nothing either.
  EXPECT_EQ(b.Overhead, 5);
  // origin hands both connections back and passes bytes through.
  EXPECT_EQ((*o)->StreamConn(nullptr, {}), nullptr);
  Bytes dst, src = {1, 2, 3};
  EXPECT_FALSE((*o)->Decode(dst, src));
  EXPECT_EQ(dst, (Bytes{1, 2, 3}));
  EXPECT_TRUE(src.empty());

  // Differences in case must fail as well as names missing from the table, and the error must
  // quote the name as given.
  for (std::string_view bad : {"Origin", "AUTH_CHAIN_A", "", "auth_chain_c"}) {
    auto e = PickProtocol(bad, b);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Text(), "protocol " + std::string(bad) + " not supported");
  }
  EXPECT_EQ(b.Overhead, 5);
}

TEST(GetDataLength, AddressHeadPlusUpToThirtyOne) {
  struct Case {
    Bytes payload;
    // Both bounds are inclusive: lo is the address head alone and hi is the head plus 31, each cut
    // to the payload size.
    size_t lo, hi;
  };
  const Case cases[] = {
      {Bytes{1, 127, 0, 0, 1, 0, 80}, 7, 7},  // IPv4 address alone
      {Bytes{1, 2, 3}, 3, 3},                 // never past the payload
      {Bytes{1}, 1, 1},
      {Bytes{}, 0, 0},
      {Bytes(100, 1), 7, 38},   // IPv4: 7 + 0..31
      {Bytes(100, 4), 19, 50},  // IPv6
      {[] { Bytes b(100, 0); b[0] = 3; b[1] = 10; return b; }(), 14, 45},  // host name of 10
      {Bytes(100, 2), 30, 61},  // unknown type
  };
  for (const Case& c : cases) {
    // The length is random, so each payload is drawn many times and every draw must stay within
    // the bounds.
    for (int i = 0; i < 200; ++i) {
      size_t n = GetDataLength(c.payload);
      ASSERT_GE(n, c.lo) << c.payload.size();
      ASSERT_LE(n, c.hi) << c.payload.size();
    }
  }
}

// A small framing: a 2-byte length, then the payload; a frame whose
// length byte is 0xFF fails as unauthenticated.
class Framed final : public Protocol {
 public:
  // Takes frames off the front until one is incomplete. With {0, 3, 'a'} the length is 3, so 5
  // bytes are needed and the 3 present stay in src for the next call.
  Error Decode(Bytes& dst, Bytes& src) override {
    while (src.size() >= 2) {
      // Tested before the length is used, so a bad frame fails at once instead of waiting for more
      // bytes. Payload already moved to dst stays there.
      if (src[0] == 0xFF) return Error::New("bad frame");
      size_t n = size_t(src[0]) << 8 | src[1];
      if (src.size() < 2 + n) break;
      dst.insert(dst.end(), src.begin() + 2, src.begin() + 2 + n);
      src.erase(src.begin(), src.begin() + 2 + n);
    }
    return {};
  }
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override { return b; }
  Error Encode(Bytes& dst, ByteView b) override {
    // Splitting at 1000 bytes keeps the high length byte at 3 or less, so a valid frame never
    // looks like the 0xFF marker. An input of 2500 bytes becomes frames of 1000, 1000 and 500, and
    // an empty one produces no output.
    for (size_t off = 0; off < b.size(); off += 1000) {
      size_t n = std::min<size_t>(1000, b.size() - off);
      dst.push_back(uint8_t(n >> 8));
      dst.push_back(uint8_t(n));
      dst.insert(dst.end(), b.begin() + off, b.begin() + off + n);
    }
    return {};
  }
  Error EncodePacket(Bytes& dst, ByteView b) override { return Encode(dst, b); }
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c, ByteView) override { return c; }
};

// Both ends of a TCP pair are wrapped, so what one side frames the other must unframe. Each end
// has its own Framed object.
runtime::Result<nettest::ConnPair> framedPair() {
  auto p = nettest::TcpPair();
  if (!p) return p;
  return nettest::ConnPair{std::make_shared<Conn>(p->a, std::make_shared<Framed>()),
                           std::make_shared<Conn>(p->b, std::make_shared<Framed>()), nullptr};
}

ZANTOR_CONN_CONTRACT(SsrProtocolConn, framedPair);

// The server's half of the datagram forms: it checks and strips what the
// client adds, and dresses its answers as the client expects them.
class ServerPackets final : public platform::bufio::ForwardingPacketConn<> {
 public:
  using Decode = std::function<std::optional<Bytes>(const Bytes&)>;
  using Encode = std::function<Bytes(const Bytes&)>;
  ServerPackets(net::PacketConnPtr inner, Decode d, Encode e)
      : ForwardingPacketConn(std::move(inner)), decode_(std::move(d)), encode_(std::move(e)) {}
  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    // The datagram on the wire is longer than its payload, so it is received into a separate large
    // buffer; p need only hold what remains after stripping.
    Bytes buf(65536);
    auto r = inner_->ReadFrom(buf);
    if (r.err) return r;
    buf.resize(r.n);
    auto d = decode_(buf);
    if (!d) return {0, r.addr, Error::New("the server refused a datagram")};
    size_t n = std::min(p.size(), d->size());
    std::copy_n(d->begin(), n, p.begin());
    return {n, r.addr, {}};
  }
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    auto r = inner_->WriteTo(encode_(Bytes(p.begin(), p.end())), addr);
    // Counts the payload bytes the caller gave, not the longer datagram that was sent.
    return {r.err ? 0 : p.size(), r.err};
  }

 private:
  Decode decode_;
  Encode encode_;
};

// Used both as the client's Base.Key and by the server helpers, so the two sides derive matching
// tags and keystreams.
const Bytes kPacketKey(16, 9);

// Hash is the fixed-size array that the MAC returns, which lets one body serve both MD5 and SHA1;
// only its first four bytes go on the wire.
template <class Hash>
std::pair<ServerPackets::Decode, ServerPackets::Encode> aes128Server(Hash (*mac)(ByteView, ByteView)) {
  // In: data, user id, tag under the user key (the cipher key here).
  auto decode = [mac](const Bytes& d) -> std::optional<Bytes> {
    // Eight bytes are the user id and the tag, four each, so an empty payload is still valid. For
    // a 10-byte datagram the tag covers the first 6 bytes and the payload is the first 2.
    if (d.size() < 8) return std::nullopt;
    auto t = mac(kPacketKey, ByteView(d).first(d.size() - 4));
    if (!std::equal(t.begin(), t.begin() + 4, d.end() - 4)) return std::nullopt;
    return Bytes(d.begin(), d.end() - 8);
  };
  // Out: data, tag under the cipher key.
  auto encode = [mac](const Bytes& d) {
    Bytes out = d;
    auto t = mac(kPacketKey, d);
    out.insert(out.end(), t.begin(), t.begin() + 4);
    return out;
  };
  return {decode, encode};
}

// RC4 only XORs a keystream, so the same call encrypts and decrypts. A new cipher is made for each
// datagram because the key depends on that datagram's hash.
Bytes chainRc4(const Bytes& data, ByteView hash) {
  const auto& b64 = platform::encoding::StdBase64;
  auto rc4 = platform::crypto::NewRc4(shadowsocks::core::Kdf(b64.Encode(kPacketKey) + b64.Encode(hash), 16));
  Bytes out = data;
  (*rc4)->XorInPlace(out);
  return out;
}

// The padding length is never sent: each side computes it from the same hash, and it falls between
// 0 and 126.
size_t chainPadding(ByteView h) {
  tools::XorShift128Plus g;
  g.InitFromBin(h);
  return size_t(g.Next() % 127);
}

std::pair<ServerPackets::Decode, ServerPackets::Encode> chainServer() {
  // In: RC4 data, padding, 3 random bytes, masked user id, 1-byte tag.
  auto decode = [](const Bytes& d) -> std::optional<Bytes> {
    if (d.size() < 8) return std::nullopt;
    // The tag covers everything before the last byte and is checked before any other field is
    // used.
    if (tools::HmacMD5(kPacketKey, ByteView(d).first(d.size() - 1))[0] != d.back()) return std::nullopt;
    auto h = tools::HmacMD5(kPacketKey, ByteView(d).subspan(d.size() - 8, 3));
    size_t r = chainPadding(h);
    // Checked again now that the padding is known, since otherwise the end iterator below could
    // land before the start. With 30 bytes and a padding of 12, the data is the first 10.
    if (d.size() < 8 + r) return std::nullopt;
    return chainRc4(Bytes(d.begin(), d.end() - 8 - r), h);
  };
  // Out: RC4 data, padding, 7 random bytes, 1-byte tag.
  auto encode = [](const Bytes& d) {
    // The random tail is made first because its hash decides both the RC4 key and the padding
    // length. The tag comes last, as it covers all the bytes before it.
    Bytes tail;
    tools::AppendRandBytes(tail, 7);
    auto h = tools::HmacMD5(kPacketKey, tail);
    Bytes out = chainRc4(d, h);
    tools::AppendRandBytes(out, chainPadding(h));
    out.insert(out.end(), tail.begin(), tail.end());
    out.push_back(tools::HmacMD5(kPacketKey, out)[0]);
    return out;
  };
  return {decode, encode};
}

runtime::Result<nettest::PacketPair> packetPair(std::string_view name,
                                                std::pair<ServerPackets::Decode, ServerPackets::Encode> server) {
  // Port 0 lets the system pick a free port, so the real address of the server end has to be read
  // back with LocalAddr below.
  auto a = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!a) return a.error();
  auto b = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!b) return b.error();
  Base base{kPacketKey, 0, ""};
  auto p = PickProtocol(name, base);
  if (!p) return p.error();
  net::Addr peerAddr = (*b)->LocalAddr();
  return nettest::PacketPair{(*p)->PacketConn(*a),
                             std::make_shared<ServerPackets>(*b, std::move(server.first), std::move(server.second)),
                             peerAddr, nullptr};
}

ZANTOR_PACKET_CONTRACT(SsrAuthAES128MD5Packets, [] { return packetPair("auth_aes128_md5", aes128Server(tools::HmacMD5)); });
ZANTOR_PACKET_CONTRACT(SsrAuthAES128SHA1Packets,
                       [] { return packetPair("auth_aes128_sha1", aes128Server(tools::HmacSHA1)); });
// Both chain protocols are tested against the same server half, so their datagram forms must be
// identical.
ZANTOR_PACKET_CONTRACT(SsrAuthChainAPackets, [] { return packetPair("auth_chain_a", chainServer()); });
ZANTOR_PACKET_CONTRACT(SsrAuthChainBPackets, [] { return packetPair("auth_chain_b", chainServer()); });

// Hands out one scripted chunk per Read, then EOF.
class Chunks final : public net::Conn {
 public:
  explicit Chunks(std::vector<Bytes> c) : chunks_(std::move(c)) {}
  IoResult Read(std::span<uint8_t> p) override {
    if (next_ == chunks_.size()) return {0, runtime::ErrEOF};
    const Bytes& c = chunks_[next_++];
    // Copies the whole chunk without looking at the size of p, so each scripted chunk must fit the
    // reader's buffer; Conn reads with 32768 bytes.
    std::copy(c.begin(), c.end(), p.begin());
    return {c.size(), {}};
  }
  IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  Error Close() override {
    closed = true;
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
  // Lets the test see that Conn closed its inner connection after the failure.
  bool closed = false;

 private:
  std::vector<Bytes> chunks_;
  size_t next_ = 0;
};

std::string text(const uint8_t* b, size_t n) { return std::string(reinterpret_cast<const char*>(b), n); }

TEST(ProtocolConn, HalfFrameWaitsAndAFailureIsLatched) {
  auto inner = std::make_shared<Chunks>(std::vector<Bytes>{
      {0, 3, 'a'},
      {'b', 'c'},
      // A good frame and a bad one in one batch, then bytes that must
      // never be handed out.
      {0, 2, 'o', 'k', 0xFF, 0, 'x', 'y'},
      {0, 1, 'z'},
  });
  Conn c(inner, std::make_shared<Framed>());
  uint8_t buf[16];

  // Uses up two chunks in one call: the first lacks two bytes of its frame, so Conn reads again
  // and the second completes it.
  auto r = c.Read(buf);  // half a frame is not an empty read
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(text(buf, r.n), "abc");

  r = c.Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(text(buf, r.n), "ok");
  // Two reads show that the error stays. The last chunk is still unread in Chunks, so its 'z' must
  // not appear.
  for (int i = 0; i < 2; ++i) {
    r = c.Read(buf);
    EXPECT_EQ(r.n, 0u);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), "bad frame");
  }
  EXPECT_TRUE(inner->closed);
}

}  // namespace
}  // namespace zantor::transport::ssr::protocol
