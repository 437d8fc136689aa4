/*
 * Pins the wire format to literal bytes, so a change that breaks peers fails here even when
 * encoder and decoder still agree with each other. Packets are also read back through an in-memory
 * reader, and the responses cover good, failed, mistyped and truncated input.
 */
#include "transport/tuic/v4/protocol.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"

namespace zantor::transport::tuic::v4 {
namespace {

TEST(TuicV4Codec, ByteVectors) {
  auto tkn = GenTKN("token");
  Bytes auth = EncodeAuthenticate(tkn);
  // Two head bytes and the 32-byte hash.
  ASSERT_EQ(auth.size(), 34u);
  EXPECT_EQ(auth[0], 0x04);
  EXPECT_EQ(auth[1], 0x00);
  EXPECT_EQ(Bytes(auth.begin() + 2, auth.end()), Bytes(tkn.begin(), tkn.end()));
  EXPECT_EQ(EncodeDissociate(0x01020304), (Bytes{0x04, 0x03, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(EncodeConnect(Address{types::kAtypIPv4, {1, 2, 3, 4}, 80}),
            (Bytes{0x04, 0x01, 0x01, 1, 2, 3, 4, 0x00, 0x50}));

  // The header sums to 2 for the head, 4 for the id, 2 for the length, 1 for the address type, 16
  // for the address and 2 for the port: 27.
  Packet p;
  p.assocId = 0x0A0B0C0D;
  p.len = 2;
  p.addr = Address{types::kAtypIPv6, Bytes(16, 0), 53};
  p.data = {0xEE, 0xFF};
  Bytes b;
  AppendPacket(b, p);
  // The header of an IPv6 packet without data is the 27-byte allowance.
  EXPECT_EQ(b.size(), 27u + 2);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0x04, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x02}));
  types::SpanReader r(b);
  auto back = ReadPacket(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->assocId, p.assocId);
  EXPECT_EQ(back->data, p.data);
}

TEST(TuicV4Codec, TokenIsBlake3OfTheText) {
  // BLAKE3 of "abc".
  auto t = GenTKN("abc");
  EXPECT_EQ(platform::encoding::HexEncode(t), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(TuicV4Codec, Responses) {
  struct Case {
    Bytes b;
    int rep;  // -1: an error
    const char* text;
  } cases[] = {
      {{0x04, 0xFF, 0x00}, 0x00, ""},
      {{0x04, 0xFF, 0xFF}, 0xFF, ""},
      {{0x04, 0x02, 0x00}, -1, "error command type: Packet"},
      {{0x04, 0xFF}, -1, ""},
  };
  for (const auto& c : cases) {
    types::SpanReader r(c.b);
    auto rep = ReadResponse(r);
    // REP is one byte, so a parsed value lies in 0 to 255 and cannot be mistaken for the -1
    // marker.
    if (c.rep < 0) {
      ASSERT_FALSE(rep);
      if (*c.text) {
        EXPECT_EQ(rep.error().Text(), c.text);
      }
    } else {
      ASSERT_TRUE(rep);
      EXPECT_EQ(*rep, c.rep);
    }
  }
  // Address type 0x07: no address bytes, then the port.
  Bytes odd{0x04, 0x02, 0, 0, 0, 1, 0x00, 0x01, 0x07, 0x00, 0x35, 0xAB};
  // After the id and a length of 1, an unknown type takes up no bytes, so 00 35 is read as port 53
  // and AB is still the data.
  types::SpanReader r(odd);
  auto p = ReadPacket(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->addr.type, 0x07);
  EXPECT_EQ(p->addr.port, 53);
  EXPECT_EQ(p->data, Bytes{0xAB});
}

}  // namespace
}  // namespace zantor::transport::tuic::v4
