/*
 * Checks the low-entropy codec, the padding builders and the per-host constants. Codec tests
 * mostly use mode 1 with half mask 0x0000ffff, whose payload slots are the low 16 bits of each
 * 32-bit half, so expected words can be read off in hex. Randomly built results are tested by the
 * bounds they must keep rather than by exact bytes.
 */
#include "protocol/mieru/protocol/lowentropy.h"

#include <gtest/gtest.h>

#include <bit>

#include "platform/encoding/hex.h"
#include "protocol/mieru/common/panic.h"
#include "protocol/mieru/protocol/values.h"
#include "protocol/mieru/rng/rng.h"

namespace zantor::protocol::mieru::protocol {
namespace {

std::string hexOf(const Bytes& b) {
  return platform::encoding::HexEncode(b);
}

TEST(MieruLowEntropy, BitPrimitives) {
  EXPECT_EQ(pdepGeneric(0b101, 0b11010), 0b10010u);
  EXPECT_EQ(pextGeneric(0b10010, 0b11010), 0b101u);
  // An empty mask has no slots, so even an all-ones source deposits nothing. The next line checks
  // that the top bit, the last one the loop can reach, is still handled.
  EXPECT_EQ(pdepGeneric(~0ull, 0), 0u);
  EXPECT_EQ(pextGeneric(0x8000000000000000ull, 0x8000000000000000ull), 1u);
}

// Four bytes fill one mode 1 word: b0b1 goes to the upper half's slots and b2b3 to the lower
// half's. Only the other 32 bits change with the padding bit, and the decoder takes both forms
// without being told which was used.
TEST(MieruLowEntropy, ModeOneWords) {
  const Bytes in = {0xb0, 0xb1, 0xb2, 0xb3};
  auto zero = encodeLowEntropyPayloadWithPaddingBit(in, 1, 0x0000ffff, 0, 0);
  auto one = encodeLowEntropyPayloadWithPaddingBit(in, 1, 0x0000ffff, 0, 1);
  ASSERT_TRUE(zero && one);
  EXPECT_EQ(hexOf(*zero), "0000b0b10000b2b3");
  EXPECT_EQ(hexOf(*one), "ffffb0b1ffffb2b3");
  for (const Bytes* e : {&*zero, &*one}) {
    auto back = decodeLowEntropyPayload(*e, 4, 1, 0x0000ffff, 0);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, in);
  }
}

TEST(MieruLowEntropy, ShortLastWordAndRoundTrips) {
  const Bytes five = {1, 2, 3, 4, 5};
  auto e = encodeLowEntropyPayloadWithPaddingBit(five, 1, 0x0000ffff, 0, 0);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 16u);
  // The second word carries byte 5 in the 8 lowest one-bits of its mask.
  EXPECT_EQ(hexOf(*e), "0000010200000304" "0000000000000005");
  EXPECT_EQ(*decodeLowEntropyPayload(*e, 5, 1, 0x0000ffff, 0), five);

  // Every mode, several rotations (right, left, wrapping past word 64),
  // both padding bits, random masks.
  Bytes data(8 * 70 + 3);
  // 563 bytes leave a short last word in each mode, with remainders 3, 3, 5 and 3 for k = 4 to 7.
  // Even mode 4 needs 81 words, so the rotation count passes 64 everywhere.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (int mode = 1; mode <= 4; mode++) {
    for (int rot : {0, 1, 15, 16, 240}) {
      for (int bit : {0, 1}) {
        uint32_t mask = *newLowEntropyHalfMask(mode);
        EXPECT_EQ(std::popcount(mask), 4 * (3 + mode));
        auto enc = encodeLowEntropyPayloadWithPaddingBit(data, mode, mask, rot, bit);
        ASSERT_TRUE(enc);
        EXPECT_EQ(static_cast<int>(enc->size()), *lowEntropyEncodedPayloadLen(static_cast<int>(data.size()), mode));
        auto dec = decodeLowEntropyPayload(*enc, static_cast<int>(data.size()), mode, mask, rot);
        ASSERT_TRUE(dec) << mode << " " << rot << " " << bit << ": " << dec.error().Text();
        EXPECT_EQ(*dec, data);
      }
    }
  }
}

// All-ones data with padding bit 0 makes each full word equal to its own mask, so the output shows
// the rotation directly.
TEST(MieruLowEntropy, RotationPerWord) {
  // Word 1 with rotation 1 uses the mask rotated right by one; rotation 16
  // rotates it left by one; word 64 with rotation 1 is back to the mask.
  const uint32_t half = 0x0000ffff;
  const uint64_t full = 0x0000ffff0000ffffull;
  // 65 words of 4 bytes, so that word 64 exists; there rotation 1 gives 64 % 64 = 0.
  Bytes data(4 * 65, 0xff);
  auto r1 = *encodeLowEntropyPayloadWithPaddingBit(data, 1, half, 1, 0);
  auto r16 = *encodeLowEntropyPayloadWithPaddingBit(data, 1, half, 16, 0);
  auto word = [](const Bytes& b, size_t i) {
    uint64_t v = 0;
    for (int j = 0; j < 8; j++) v = (v << 8) | b[8 * i + j];
    return v;
  };
  EXPECT_EQ(word(r1, 0), full);
  EXPECT_EQ(word(r1, 1), std::rotr(full, 1));
  EXPECT_EQ(word(r1, 64), full);
  EXPECT_EQ(word(r16, 1), std::rotl(full, 1));
}

TEST(MieruLowEntropy, Refusals) {
  // 16 bytes in mode 1 make 4 words, 32 encoded bytes, all with clear padding bits.
  Bytes e = *encodeLowEntropyPayloadWithPaddingBit(Bytes(16, 0xaa), 1, 0x0000ffff, 0, 0);
  Bytes mixed = e;
  mixed[0] = 0x80;  // one padding bit of word 0 set, the others clear
  EXPECT_EQ(decodeLowEntropyPayload(mixed, 16, 1, 0x0000ffff, 0).error().Text(),
            "low entropy chunk 0 has mixed padding bits");
  Bytes odd = e;
  // Byte 24 is the top byte of word 3, which holds no payload under this mask. Word 0 has already
  // set the padding bit to 0, so the error names chunk 3.
  odd[24] = 0x01;  // word 3 disagrees with word 0
  EXPECT_EQ(decodeLowEntropyPayload(odd, 16, 1, 0x0000ffff, 0).error().Text(),
            "low entropy chunk 3 has non-uniform padding bits");
  // 17 bytes would need a fifth word, hence 40.
  EXPECT_EQ(decodeLowEntropyPayload(e, 17, 1, 0x0000ffff, 0).error().Text(),
            "encoded payload length is 32, want 40");

  // 32764 / 4 is exactly 8191 words, the most allowed; one more byte would need word 8192.
  EXPECT_EQ(*lowEntropyEncodedPayloadLen(32764, 1), 65528);
  EXPECT_EQ(lowEntropyEncodedPayloadLen(32765, 1).error().Text(),
            "encoded payload length for 32765 bytes exceeds 65535");
  EXPECT_EQ(lowEntropyEncodedPayloadLen(0, 1).error().Text(), "invalid extracted payload length 0");
  EXPECT_EQ(lowEntropyEncodedPayloadLen(8, 5).error().Text(), "invalid low entropy mode 5");
  // The data and parameters are otherwise valid, so the call gets as far as the padding bit check.
  EXPECT_EQ(encodeLowEntropyPayloadWithPaddingBit(Bytes(4), 1, 0xffff, 0, 2).error().Text(),
            "invalid low entropy padding bit 2");
  EXPECT_EQ(encodeLowEntropyPayloadWithPaddingBit(Bytes(), 1, 0xffff, 0, 0).error().Text(),
            "invalid extracted payload length 0");
}

// The UDP rows work from 1400 - 1300 - 88 = 12 bytes of room, less the existing padding. The TCP
// rows show that mtu and payload do not matter there, that -1 turns padding off, that 300 is cut
// to 255, and that position 2 matches neither setting and so ignores the 40.
TEST(MieruPadding, Limits) {
  appctl::TrafficPattern p;
  p.padding.emplace();
  struct Case {
    int mtu, transport, payload, existing;
    std::optional<int32_t> middle, end;
    int position, want;
  } cases[] = {
      {1400, kTransportUDP, 1300, 0, {}, {}, 0, 12},
      {1400, kTransportUDP, 1300, 5, {}, {}, 1, 7},
      {1400, kTransportUDP, 1300, 12, {}, {}, 1, 0},
      {1400, kTransportUDP, 1400, 0, {}, {}, 0, 0},
      {0, kTransportTCP, 60000, 0, {}, -1, 1, 0},
      {0, kTransportTCP, 0, 0, {}, 300, 1, 255},
      {0, kTransportTCP, 0, 0, 40, {}, 0, 40},
      {0, kTransportTCP, 0, 0, 40, {}, 2, 255},
  };
  for (const auto& c : cases) {
    p.padding->maxMiddlePaddingLen = c.middle;
    p.padding->maxEndPaddingLen = c.end;
    EXPECT_EQ(maxPaddingSizeWithTrafficPattern(c.mtu, c.transport, c.payload, c.existing, &p, c.position), c.want)
        << c.mtu << " " << c.payload << " " << c.existing << " " << c.position;
  }
  // Without a pattern the room of 1400 - 1000 - 88 = 312 is still capped at 255.
  EXPECT_EQ(maxPaddingSizeWithTrafficPattern(1400, kTransportUDP, 1000, 0, nullptr, 0), 255);
}

TEST(MieruPadding, AsciiAndEntropy) {
  // Length and run position are random, so many rounds are needed to meet the different cases.
  for (int i = 0; i < 200; i++) {
    asciiPaddingOpts a{24};
    Bytes b = newPadding(30, &a, nullptr);
    ASSERT_GE(b.size(), 24u);
    ASSERT_LE(b.size(), 30u);
    // Finds the longest printable run. Random bytes next to the forced run may be printable too,
    // so it can be longer than 24 but not shorter.
    size_t run = 0, best = 0;
    for (uint8_t c : b) {
      run = (c >= 32 && c <= 126) ? run + 1 : 0;
      best = std::max(best, run);
    }
    EXPECT_GE(best, 24u);
  }
  // A minimum of 0 asks for no printable run, and the padding may then be empty.
  asciiPaddingOpts none{0};
  EXPECT_LE(newPadding(10, &none, nullptr).size(), 10u);
  asciiPaddingOpts big{31};
  EXPECT_THROW(newPadding(30, &big, nullptr), common::ProgrammingError);
  EXPECT_THROW(newPadding(30, nullptr, nullptr), common::ProgrammingError);

  // 64 existing bytes of mostly ones: the padding adds zeros (the rarer
  // value) up to the target share over existing data plus padding.
  entropyPaddingOpts e{Bytes(64, 0xff), kEntropyTargetProbability};
  e.existingData[0] = 0;
  Bytes pad = newPadding(255, nullptr, &e);
  // Starts at 8 for the zeroed first byte of the existing data, because the target share covers
  // data and padding together.
  int64_t zeros = 8;
  for (uint8_t c : pad) zeros += 8 - std::popcount(c);
  const double share = static_cast<double>(zeros) / (8.0 * static_cast<double>(pad.size() + 64));
  // Only the upper side is checked: repeated positions can leave fewer zeros than aimed for, and
  // an empty padding leaves the share at 8 / 512.
  EXPECT_LE(share, kEntropyTargetProbability + 0.01);
  entropyPaddingOpts bad{{}, 0.6};
  EXPECT_THROW(newPadding(30, nullptr, &bad), common::ProgrammingError);
}

TEST(MieruValues, PerHostConstants) {
  EXPECT_GE(lowEntropyPaddingBit(), 0);
  EXPECT_LE(lowEntropyPaddingBit(), 1);
  EXPECT_GE(recommendedConsecutiveASCIILen(), 24);
  EXPECT_LE(recommendedConsecutiveASCIILen(), 40);
  EXPECT_GE(idleUnderlayTimeout().count(), 120);
  EXPECT_LE(idleUnderlayTimeout().count(), 180);
  EXPECT_GE(underlayReadTimeout().count(), 60);
  EXPECT_LE(underlayReadTimeout().count(), 120);
  // 17 possible offsets from 24 give the range 24 to 40 checked above.
  EXPECT_EQ(recommendedConsecutiveASCIILen(), 24 + rng::FixedIntVH(17));
  EXPECT_NE(replayCacheTCP(), replayCacheUDP());
  auto opts = buildRecommendedPaddingOpts(255, 100, "alice");
  // Exactly one style must be set. Which one depends on the user name, so the entropy check below
  // is conditional.
  EXPECT_NE(opts.ascii.has_value(), opts.entropy.has_value());
  if (opts.entropy) { EXPECT_EQ(opts.entropy->existingData.size(), 100u); }
}

}  // namespace
}  // namespace zantor::protocol::mieru::protocol
