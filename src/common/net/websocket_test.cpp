/*
 * Checks masking against fixed bytes and a byte-by-byte model, and the accept value against a
 * known pair.
 */
#include "common/net/websocket.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

namespace zantor::common::net {
namespace {

TEST(MaskWebSocket, KeyBytesInLittleEndianOrderAndTheRotatedKey) {
  std::vector<uint8_t> p(5, 0);
  uint32_t next = MaskWebSocket(0x04030201, p);
  EXPECT_EQ(p, (std::vector<uint8_t>{1, 2, 3, 4, 1}));
  EXPECT_EQ(next, 0x01040302u);
  EXPECT_EQ(MaskWebSocket(0x04030201, {}), 0x04030201u);
}

TEST(MaskWebSocket, MatchesTheByteWiseDefinitionForEveryBlockPath) {
  const uint32_t key = 0xa1b2c3d4;
  const uint8_t mask[4] = {0xd4, 0xc3, 0xb2, 0xa1};
  // Lengths on and beside the block sizes: 127 needs each smaller block, one word and three single
  // bytes.
  for (size_t n : {1u, 3u, 4u, 7u, 8u, 15u, 31u, 63u, 127u, 128u, 129u, 255u, 1000u}) {
    std::vector<uint8_t> p(n), want(n);
    for (size_t i = 0; i < n; ++i) {
      p[i] = static_cast<uint8_t>(i * 7);
      want[i] = p[i] ^ mask[i % 4];
    }
    uint32_t next = MaskWebSocket(key, p);
    EXPECT_EQ(p, want) << "length " << n;
    // Whole words leave the key as it was, so length 7 rotates it by 24 bits.
    EXPECT_EQ(next, std::rotr(key, static_cast<int>(8 * (n % 4)))) << "length " << n;
  }
}

TEST(GetWebSocketSecAccept, ReproducesTheRfcExample) {
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // A 20-byte digest encodes to 28 padded Base64 characters, whatever the key.
  EXPECT_EQ(GetWebSocketSecAccept("").size(), 28u);
}

}  // namespace
}  // namespace zantor::common::net
