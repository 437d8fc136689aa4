#include "protocol/hysteria2/obfs/obfs.h"

#include <gtest/gtest.h>

#include "platform/crypto/blake2b.h"
#include "platform/net/nettest/contract.h"
#include "runtime/clock.h"

namespace zantor::protocol::hysteria2::obfs {
namespace {

namespace nettest = platform::net::nettest;
using namespace std::chrono_literals;

// A packet connection that records what is written and hands out what the
// test queues.
class Recorder final : public net::PacketConn {
 public:
  std::vector<Bytes> written;
  std::vector<std::pair<Bytes, net::Addr>> toRead;
  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    if (toRead.empty()) return {0, {}, runtime::ErrDeadlineExceeded};
    auto [d, a] = toRead.front();
    toRead.erase(toRead.begin());
    size_t n = std::min(p.size(), d.size());
    std::copy_n(d.begin(), n, p.begin());
    return {n, a, {}};
  }
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    written.emplace_back(p.begin(), p.end());
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

const net::Addr kFrom = net::Addr::Udp(*net::AddrPort::Parse("192.0.2.1:443"));

TEST(Salamander, WireFormAndShortDatagrams) {
  auto rec = std::make_shared<Recorder>();
  SalamanderPacketConn s(rec, "secret");
  Bytes payload = {'a', 'b', 'c'};
  ASSERT_EQ(s.WriteTo(payload, kFrom).n, 3u);
  ASSERT_EQ(s.WriteTo(payload, kFrom).n, 3u);
  ASSERT_EQ(rec->written.size(), 2u);
  const Bytes& w = rec->written[0];
  ASSERT_EQ(w.size(), 11u);
  auto key = platform::crypto::Blake2b256(
      {runtime::AsBytes("secret"), std::span<const uint8_t>(w.data(), 8)});
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(w[8 + i], payload[i] ^ key[i]);
  // A fresh salt each time.
  EXPECT_NE(rec->written[0], rec->written[1]);

  // Reading back: both decode; a 9-byte datagram gives 1 byte, an 8-byte
  // one passes as it came.
  Bytes nine(w.begin(), w.begin() + 9);
  Bytes eight(8, 0x55);
  rec->toRead = {{rec->written[0], kFrom}, {rec->written[1], kFrom}, {nine, kFrom}, {eight, kFrom}};
  uint8_t buf[64];
  for (int i = 0; i < 2; ++i) {
    auto r = s.ReadFrom(buf);
    ASSERT_EQ(r.n, 3u);
    EXPECT_EQ(Bytes(buf, buf + 3), payload);
  }
  auto r = s.ReadFrom(buf);
  ASSERT_EQ(r.n, 1u);
  EXPECT_EQ(buf[0], 'a');
  r = s.ReadFrom(buf);
  ASSERT_EQ(r.n, 8u);
  EXPECT_EQ(Bytes(buf, buf + 8), eight);
}

// Sizes around the 32-byte mask period, a full QUIC datagram, and one
// larger than the writer's stack buffer: every byte is masked with the
// mask's byte at its offset modulo 32, and reading gives the payload back.
TEST(Salamander, MaskRepeatsEvery32BytesAtAnySize) {
  for (size_t n : {31, 32, 33, 64, 95, 1252, 3000}) {
    auto rec = std::make_shared<Recorder>();
    SalamanderPacketConn s(rec, "secret");
    Bytes payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = uint8_t(i * 13 + 5);
    ASSERT_EQ(s.WriteTo(payload, kFrom).n, n);
    ASSERT_EQ(rec->written.size(), 1u);
    Bytes w = rec->written[0];
    ASSERT_EQ(w.size(), n + 8);
    auto key = platform::crypto::Blake2b256({runtime::AsBytes("secret"), std::span<const uint8_t>(w.data(), 8)});
    size_t bad = 0;
    for (size_t i = 0; i < n; ++i) bad += w[8 + i] != (payload[i] ^ key[i % 32]);
    EXPECT_EQ(bad, 0u) << n;
    rec->toRead = {{w, kFrom}};
    Bytes buf(n + 8);
    auto r = s.ReadFrom(buf);
    ASSERT_EQ(r.n, n);
    buf.resize(n);
    EXPECT_EQ(buf, payload) << n;
  }
}

// The fragments Gecko wrote, decoded from under their Salamander layer.
std::vector<Bytes> GeckoWire(const Recorder& rec) {
  SalamanderPacketConn dec(nullptr, "pw");
  std::vector<Bytes> out;
  for (Bytes w : rec.written) {
    dec.DecodeInPlace(w);
    w.resize(w.size() - 8);
    out.push_back(w);
  }
  return out;
}

TEST(Gecko, SplitsLongHeaderPacketsIntoPaddedFragments) {
  auto rec = std::make_shared<Recorder>();
  GeckoPacketConn g(rec, "pw", 512, 1200);
  Bytes initial(1200, 0xc3);
  for (int round = 0; round < 50; ++round) {
    rec->written.clear();
    ASSERT_EQ(g.WriteTo(initial, kFrom).n, 1200u);
    size_t n = rec->written.size();
    ASSERT_GE(n, 2u);
    ASSERT_LE(n, 8u);
    auto frags = GeckoWire(*rec);
    Bytes joined;
    for (size_t i = 0; i < n; ++i) {
      GeckoFragment f;
      ASSERT_TRUE(DecodeGeckoFragment(frags[i], f));
      EXPECT_EQ(f.index, i);
      EXPECT_EQ(f.count, n);
      size_t chunk = i + 1 == n ? 1200 - (n - 1) * (1200 / n) : 1200 / n;
      EXPECT_EQ(f.chunk.size(), chunk);
      // On the wire: between max(512, chunk + 13) and 1,200 bytes.
      size_t wire = rec->written[i].size();
      EXPECT_GE(wire, std::max<size_t>(512, chunk + 13));
      EXPECT_LE(wire, 1200u);
      joined.insert(joined.end(), f.chunk.begin(), f.chunk.end());
    }
    EXPECT_EQ(joined, initial);
  }
  // A short-header packet goes unchanged (under Salamander); an empty one
  // is not sent.
  rec->written.clear();
  Bytes shortHeader = {0x40, 1, 2, 3};
  ASSERT_EQ(g.WriteTo(shortHeader, kFrom).n, 4u);
  ASSERT_EQ(g.WriteTo({}, kFrom).n, 0u);
  ASSERT_EQ(rec->written.size(), 1u);
  EXPECT_EQ(GeckoWire(*rec)[0], shortHeader);
}

TEST(Gecko, PaddingRule) {
  GeckoPacketConn g(std::make_shared<Recorder>(), "pw", 512, 1200);
  // A chunk whose datagram already exceeds the largest size has no padding.
  EXPECT_EQ(g.RandomPadLen(1190), 0u);
  for (int i = 0; i < 100; ++i) {
    size_t p = g.RandomPadLen(100);
    EXPECT_GE(100 + 13 + p, 512u);
    EXPECT_LE(100 + 13 + p, 1200u);
  }
  GeckoPacketConn fixed(std::make_shared<Recorder>(), "pw", 700, 700);
  EXPECT_EQ(fixed.RandomPadLen(1), 700u - 14);
}

TEST(Gecko, TenBytesInEightFragments) {
  // With eight fragments, 10 bytes split as seven of 1 and a last of 3.
  auto rec = std::make_shared<Recorder>();
  GeckoPacketConn g(rec, "pw", 1, 2048);
  Bytes pkt = {0xc0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (int i = 0; i < 500 && rec->written.size() != 8; ++i) {
    rec->written.clear();
    g.WriteTo(pkt, kFrom);
  }
  ASSERT_EQ(rec->written.size(), 8u);
  auto frags = GeckoWire(*rec);
  for (size_t i = 0; i < 8; ++i) {
    GeckoFragment f;
    ASSERT_TRUE(DecodeGeckoFragment(frags[i], f));
    EXPECT_EQ(f.chunk.size(), i == 7 ? 3u : 1u);
  }
}

Bytes Frag(uint8_t msg, uint8_t index, uint8_t count, Bytes chunk, uint16_t pad = 0) {
  Bytes b = {0x80, msg, uint8_t(index << 4 | count), uint8_t(pad >> 8), uint8_t(pad)};
  b.resize(b.size() + pad, 0xee);
  b.insert(b.end(), chunk.begin(), chunk.end());
  return b;
}

TEST(Gecko, FragmentDecoderRefusals) {
  struct Case {
    Bytes d;
    bool ok;
  } cases[] = {
      {Frag(1, 0, 2, {1}), true},
      {Frag(1, 1, 8, {1}, 3), true},
      {Frag(1, 0, 1, {1}), false},    // count 1
      {Frag(1, 0, 9, {1}), false},    // count 9
      {Frag(1, 0, 15, {1}), false},   // count 15
      {Frag(1, 2, 2, {1}), false},    // index equals count
      {Bytes{0x80, 1, 0x02, 0}, false},  // shorter than the header
      {Bytes{0x80, 1, 0x02, 0, 9, 1}, false},  // padding longer than the rest
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    GeckoFragment f;
    EXPECT_EQ(DecodeGeckoFragment(cases[i].d, f), cases[i].ok) << i;
  }
}

TEST(Gecko, ReassemblyBounds) {
  runtime::ManualClock clock;
  GeckoPacketConn g(std::make_shared<Recorder>(), "pw", 512, 1200);
  auto feed = [&](const std::string& src, uint8_t msg, uint8_t idx, uint8_t count, Bytes chunk) {
    GeckoFragment f;
    Bytes d = Frag(msg, idx, count, std::move(chunk));
    EXPECT_TRUE(DecodeGeckoFragment(d, f));
    return g.AcceptChunk(src, f);
  };
  // A duplicate is used once; two sources with one message id stay apart.
  EXPECT_FALSE(feed("a", 1, 0, 2, {1}));
  EXPECT_FALSE(feed("a", 1, 0, 2, {9}));
  EXPECT_FALSE(feed("b", 1, 1, 2, {4}));
  EXPECT_EQ(*feed("a", 1, 1, 2, {2}), (Bytes{1, 2}));
  EXPECT_EQ(*feed("b", 1, 0, 2, {3}), (Bytes{3, 4}));
  // Another count for a pending message is dropped.
  EXPECT_FALSE(feed("a", 2, 0, 3, {1}));
  EXPECT_FALSE(feed("a", 2, 1, 2, {2}));
  EXPECT_EQ(g.Pending(), 1u);
  // Eight pending messages from one source: a ninth is refused.
  for (uint8_t m = 3; m < 10; ++m) feed("a", m, 0, 2, {m});
  EXPECT_EQ(g.Pending(), 8u);
  EXPECT_FALSE(feed("a", 10, 0, 2, {1}));
  EXPECT_EQ(g.Pending(), 8u);
  // ...but another source still gets in.
  EXPECT_FALSE(feed("c", 10, 0, 2, {1}));
  EXPECT_EQ(g.Pending(), 9u);
  // Expired entries go at the first sweep after their deadline, which runs
  // only when a fragment arrives 4 s after the last sweep.
  clock.Advance(9s);
  EXPECT_FALSE(feed("d", 1, 0, 2, {1}));
  EXPECT_EQ(g.Pending(), 1u);
  EXPECT_FALSE(feed("a", 11, 0, 2, {1}));
  EXPECT_EQ(g.Pending(), 2u);
}

TEST(Gecko, ReadReassemblesFromSalamander) {
  auto rec = std::make_shared<Recorder>();
  GeckoPacketConn g(rec, "pw", 512, 1200);
  SalamanderPacketConn enc(nullptr, "pw");
  auto scramble = [&](const Bytes& d) {
    Bytes out(d.size() + 8);
    uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    enc.Encode(d, salt, out.data());
    return out;
  };
  rec->toRead = {{scramble(Frag(5, 1, 2, {3, 4}, 100)), kFrom},
                 {Bytes{}, kFrom},
                 {scramble(Frag(5, 0, 2, {0xc0, 2}, 7)), kFrom},
                 {scramble({0x41, 9}), kFrom}};
  uint8_t buf[2048];
  auto r = g.ReadFrom(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Bytes(buf, buf + r.n), (Bytes{0xc0, 2, 3, 4}));
  EXPECT_EQ(r.addr, kFrom);
  r = g.ReadFrom(buf);
  EXPECT_EQ(Bytes(buf, buf + r.n), (Bytes{0x41, 9}));
}

runtime::Result<nettest::PacketPair> obfsPair(bool gecko) {
  auto p = nettest::UdpPair();
  if (!p) return p.error();
  auto wrap = [&](net::PacketConnPtr c) -> net::PacketConnPtr {
    if (gecko) return std::make_shared<GeckoPacketConn>(std::move(c), "pw", 512, 1200);
    return std::make_shared<SalamanderPacketConn>(std::move(c), "pw");
  };
  p->conn = wrap(p->conn);
  p->peer = wrap(p->peer);
  return *p;
}

ZANTOR_PACKET_CONTRACT(SalamanderPacketConn, [] { return obfsPair(false); });
ZANTOR_PACKET_CONTRACT(GeckoPacketConn, [] { return obfsPair(true); });

}  // namespace
}  // namespace zantor::protocol::hysteria2::obfs
