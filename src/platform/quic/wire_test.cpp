#include "platform/quic/wire.h"

#include <gtest/gtest.h>

#include "platform/quic/packet.h"
#include "platform/quic/test_util.h"

namespace zantor::platform::quic {
namespace {

using quictest::Unhex;

// RFC 9000 Appendix A.1 samples, plus the non-minimal one-byte 37 in two
// bytes, and each size boundary.
TEST(Varint, DecodesAndEncodesTheSamples) {
  struct Case {
    const char* hex;
    uint64_t value;
    bool minimal;
  } cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ull, true},
      {"9d7f3e7d", 494878333, true},
      {"7bbd", 15293, true},
      {"25", 37, true},
      {"4025", 37, false},
      {"3f", 63, true},
      {"4040", 64, true},
      {"7fff", 16383, true},
      {"80004000", 16384, true},
      {"bfffffff", (1u << 30) - 1, true},
      {"c000000040000000", 1u << 30, true},
      {"ffffffffffffffff", kMaxVarint, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes in = Unhex(c.hex);
    Reader r(in);
    uint64_t v = 0;
    ASSERT_TRUE(r.ReadVarint(v));
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(r.Empty());
    if (c.minimal) {
      Bytes out;
      ASSERT_TRUE(AppendVarint(out, c.value));
      EXPECT_EQ(out, in);
    }
  }
  Bytes out;
  EXPECT_FALSE(AppendVarint(out, kMaxVarint + 1));
  EXPECT_FALSE(AppendVarintWithLen(out, 64, 1));
  EXPECT_TRUE(out.empty());
}

TEST(Varint, TruncatedInputLeavesTheCursor) {
  for (const char* hex : {"", "40", "80ffff", "c0ffffffffffff"}) {
    SCOPED_TRACE(hex);
    Bytes in = Unhex(hex);
    Reader r(in);
    uint64_t v;
    EXPECT_FALSE(r.ReadVarint(v));
    EXPECT_EQ(r.Offset(), 0u);
  }
  // A length prefix claiming more than is there fails without moving.
  Bytes in = Unhex("0501020304");
  Reader r(in);
  ByteView b;
  EXPECT_FALSE(r.ReadVarintBytes(b));
  EXPECT_EQ(r.Offset(), 0u);
}

// RFC 9000 Appendix A.2 and A.3 examples, and the window edges.
TEST(PacketNumber, EncodeLengthAndDecode) {
  EXPECT_EQ(PacketNumberLen(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(PacketNumberLen(0xace8fe, 0xabe8b3), 3u);
  EXPECT_EQ(PacketNumberLen(0, kInvalidPacketNumber), 1u);
  EXPECT_EQ(PacketNumberLen(int64_t{1} << 40, 0), 4u);

  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32);
  struct Case {
    PacketNumber largest;
    uint64_t truncated;
    size_t len;
    PacketNumber want;
  } cases[] = {
      {-1, 0, 1, 0},
      {-1, 0xff, 1, 0xff},
      {0xff, 0x00, 1, 0x100},       // wraps forward
      {0x100, 0xff, 1, 0xff},       // just behind
      {0x17f, 0x00, 1, 0x200},      // far side of the half window
      {0x10, 0xf0, 1, 0xf0},        // no wrap below zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodePacketNumber(c.largest, c.truncated, c.len), c.want) << c.largest << " " << c.truncated;
  }
}

}  // namespace
}  // namespace zantor::platform::quic
