#include "transport/tuic/v5/protocol.h"

#include <gtest/gtest.h>

#include "runtime/clock.h"

namespace zantor::transport::tuic::v5 {
namespace {

Packet packetOf(uint16_t pktId, uint8_t total, uint8_t id, Bytes data, Address addr = {}) {
  Packet p;
  p.assocId = 7;
  p.pktId = pktId;
  p.fragTotal = total;
  p.fragId = id;
  p.size = uint16_t(data.size());
  p.data = std::move(data);
  p.addr = std::move(addr);
  return p;
}

TEST(TuicV5Codec, ByteVectors) {
  std::array<uint8_t, 16> uuid{};
  std::array<uint8_t, 32> token;
  for (size_t i = 0; i < 32; ++i) token[i] = uint8_t(i + 1);
  Bytes auth = EncodeAuthenticate(uuid, token);
  ASSERT_EQ(auth.size(), 50u);
  EXPECT_EQ(auth[0], 0x05);
  EXPECT_EQ(auth[1], 0x00);
  EXPECT_EQ(Bytes(auth.begin() + 2, auth.begin() + 18), Bytes(16, 0));
  EXPECT_EQ(Bytes(auth.begin() + 18, auth.end()), Bytes(token.begin(), token.end()));

  EXPECT_EQ(EncodeDissociate(0x1234), (Bytes{0x05, 0x03, 0x12, 0x34}));
  EXPECT_EQ(EncodeHeartbeat(), (Bytes{0x05, 0x04}));

  Packet p = packetOf(9, 1, 0, {0xAA, 0xBB, 0xCC}, Address{types::kAtypIPv4, {1, 2, 3, 4}, 53});
  Bytes b;
  AppendPacket(b, p);
  Bytes want{0x05, 0x02, 0x00, 0x07, 0x00, 0x09, 0x01, 0x00, 0x00, 0x03, 0x01, 1, 2, 3, 4, 0x00, 0x35};
  ASSERT_EQ(Bytes(b.begin(), b.begin() + 17), want);
  EXPECT_EQ(Bytes(b.begin() + 17, b.end()), (Bytes{0xAA, 0xBB, 0xCC}));

  // A later fragment: type 0xFF and the data right after it.
  Packet f = packetOf(9, 2, 1, {0x01});
  Bytes fb;
  AppendPacket(fb, f);
  EXPECT_EQ(fb, (Bytes{0x05, 0x02, 0x00, 0x07, 0x00, 0x09, 0x02, 0x01, 0x00, 0x01, 0xFF, 0x01}));
}

TEST(TuicV5Codec, ReadingPackets) {
  Packet p = packetOf(9, 1, 0, {1, 2, 3}, Address{types::kAtypDomain, {3, 'a', '.', 'b'}, 443});
  Bytes b;
  AppendPacket(b, p);
  types::SpanReader r(b);
  auto back = ReadPacket(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, p.data);
  EXPECT_EQ(back->addr, p.addr);
  EXPECT_EQ(r.Remaining(), 0u);

  // Any version byte is taken.
  Bytes v4head = b;
  v4head[0] = 0x04;
  types::SpanReader r4(v4head);
  EXPECT_TRUE(ReadPacket(r4));

  struct Bad {
    const char* name;
    Bytes b;
    const char* text;  // empty: only that it fails
  } bad[] = {
      {"connect head", {0x05, 0x01, 0x01, 1, 2, 3, 4, 0, 80}, "error command type: Connect"},
      {"unknown head", {0x05, 0x09}, "error command type: UnknowCommand: 0x9"},
      {"short fixed fields", {0x05, 0x02, 0x00, 0x07, 0x00}, ""},
      {"short data", {0x05, 0x02, 0, 7, 0, 9, 1, 0, 0, 5, 0xFF, 1, 2}, ""},
      {"short head", {0x05}, ""},
  };
  for (const auto& c : bad) {
    types::SpanReader rb(c.b);
    auto res = ReadPacket(rb);
    ASSERT_FALSE(res) << c.name;
    if (*c.text) {
      EXPECT_EQ(res.error().Text(), c.text) << c.name;
    }
  }
  EXPECT_FALSE(ReadHeartbeatWithHead({5, 0x02}).Ok());
  EXPECT_TRUE(ReadHeartbeatWithHead({5, 0x04}).Ok());
}

TEST(TuicV5Defragger, JoinsOutOfOrderDropsStrays) {
  Defragger d;
  Address first{types::kAtypIPv4, {9, 9, 9, 9}, 53};
  EXPECT_FALSE(d.Feed(packetOf(1, 3, 2, {5, 6})));
  EXPECT_FALSE(d.Feed(packetOf(1, 3, 0, {1, 2}, first)));
  EXPECT_FALSE(d.Feed(packetOf(1, 3, 0, {7, 7}, first)));  // duplicate
  EXPECT_FALSE(d.Feed(packetOf(1, 3, 3, {7})));             // FRAG_ID beyond FRAG_TOTAL
  auto whole = d.Feed(packetOf(1, 3, 1, {3, 4}));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(whole->addr, first);
  EXPECT_EQ(whole->size, 6);
  EXPECT_EQ(whole->fragTotal, 1);
  EXPECT_EQ(d.Bags(), 0u);
  // Unfragmented packets pass straight through.
  EXPECT_TRUE(d.Feed(packetOf(2, 1, 0, {1})));
  EXPECT_TRUE(d.Feed(packetOf(2, 0, 0, {1})));
  // A packet id reused with another fragment count starts over.
  EXPECT_FALSE(d.Feed(packetOf(3, 2, 0, {1})));
  EXPECT_FALSE(d.Feed(packetOf(3, 3, 1, {2})));
  EXPECT_FALSE(d.Feed(packetOf(3, 3, 0, {1})));
  auto again = d.Feed(packetOf(3, 3, 2, {3}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, (Bytes{1, 2, 3}));
}

TEST(TuicV5Defragger, BoundedAgainstNeverCompletedPackets) {
  Defragger d;
  // A flood of first fragments of packets that never complete.
  for (int id = 0; id < 5000; ++id) d.Feed(packetOf(uint16_t(id), 2, 0, Bytes(1200, 1)));
  EXPECT_LE(d.Bags(), Defragger::kMaxBags);
  EXPECT_LE(d.KeptBytes(), Defragger::kMaxBytes);
  // The newest partial packets are the ones kept: the last one completes.
  EXPECT_TRUE(d.Feed(packetOf(uint16_t(4999), 2, 1, {2})));
  // Fragments that alone pass the byte bound are not kept.
  Defragger big;
  for (int i = 0; i < 255; ++i) big.Feed(packetOf(7, 255, uint8_t(i), Bytes(65535, 0)));
  EXPECT_LE(big.KeptBytes(), Defragger::kMaxBytes);
}

// What is joined is one UDP payload: at most 65,535 bytes, so that SIZE
// can say how long it is. Fragments that add up to more are dropped once
// they do, before anything is joined.
TEST(TuicV5Defragger, JoinsNothingLargerThanAUdpPayload) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // of the fragments, in order
    bool joined;
  } cases[] = {
      {"65,535 in two", {65000, 535}, true},
      {"65,536 in two", {65000, 536}, false},
      {"four of 20,000", {20000, 20000, 20000, 20000}, false},
      {"one fragment past the limit alone", {65536}, false},
  };
  for (const auto& c : cases) {
    Defragger d;
    std::optional<Packet> whole;
    uint8_t total = uint8_t(c.sizes.size());
    for (size_t i = 0; i < c.sizes.size(); ++i)
      whole = d.Feed(packetOf(9, total, uint8_t(i), Bytes(c.sizes[i], uint8_t(i))));
    EXPECT_EQ(bool(whole), c.joined) << c.name;
    if (whole) EXPECT_EQ(whole->size, whole->data.size()) << c.name;
    // Nothing of a refused packet is kept.
    if (!c.joined) EXPECT_EQ(d.KeptBytes(), 0u) << c.name;
  }
}

TEST(TuicV5Defragger, PartialPacketsExpire) {
  runtime::ManualClock clock;
  Defragger d;
  d.Feed(packetOf(1, 2, 0, {1}));
  clock.Advance(Defragger::kMaxAge + std::chrono::seconds(1));
  // Another packet's arrival sweeps the stale one out.
  d.Feed(packetOf(2, 2, 0, {1}));
  EXPECT_EQ(d.Bags(), 1u);
  EXPECT_FALSE(d.Feed(packetOf(1, 2, 1, {2})));
}

}  // namespace
}  // namespace zantor::transport::tuic::v5
