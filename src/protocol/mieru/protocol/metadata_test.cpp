/*
 * Checks the 32-byte header byte by byte: encoding, decoding, refusals and the low-entropy rules.
 * Tests that encode or decode first pin the wall clock to kNow, because Marshal stamps the current
 * minute and Unmarshal checks the stamp against it. sessionBlock builds headers by hand, so the
 * decoders are tested against fixed offsets and not merely against Marshal. The validation and
 * conversion tests work on records in memory and need no clock.
 */
#include "protocol/mieru/protocol/metadata.h"

#include <gtest/gtest.h>

#include "protocol/mieru/common/clock.h"

namespace zantor::protocol::mieru::protocol {
namespace {

using namespace std::chrono_literals;

// 2024-01-01 12:00:30 UTC: minute 28401840.
const common::WallTime kNow = common::FromUnixMilli(1'704'110'430'000);
// 1704110430 seconds / 60 is 28401840.5, so the expected stamp also shows that the half minute is
// cut off, not rounded up.
constexpr uint32_t kMinute = 28'401'840;

// Writes the numbers in big-endian order and leaves the rest zero, including session id and
// sequence number. A payloadLen of 1025 gives b[15] = 4 and b[16] = 1.
MetadataBytes sessionBlock(uint8_t type, uint32_t minute, uint16_t payloadLen = 0) {
  MetadataBytes b{};
  b[0] = type;
  b[2] = static_cast<uint8_t>(minute >> 24);
  b[3] = static_cast<uint8_t>(minute >> 16);
  b[4] = static_cast<uint8_t>(minute >> 8);
  b[5] = static_cast<uint8_t>(minute);
  b[15] = static_cast<uint8_t>(payloadLen >> 8);
  b[16] = static_cast<uint8_t>(payloadLen);
  return b;
}

TEST(MieruMetadata, SessionRoundTripAndLayout) {
  common::ScopedWallSource clock(kNow);
  sessionStruct s;
  s.base.protocol = protocolType::openSessionRequest;
  s.base.timestamp = 7;  // never written: Marshal stamps the current minute
  s.sessionID = 0x01020304;
  s.seq = 0x0a0b0c0d;
  s.statusCode = 1;
  s.payloadLen = 1024;
  s.suffixLen = 200;
  auto b = s.Marshal();
  EXPECT_EQ(s.base.timestamp, kMinute);
  // The list gives 18 bytes and aggregate initialization zeroes the other 14, so Marshal must
  // leave those zero too. 1024 appears as 0x04, 0x00 at bytes 15 and 16.
  const MetadataBytes want = {2, 0, 0x01, 0xb1, 0x60, 0xb0, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d, 1, 0x04, 0x00, 200};
  EXPECT_EQ(b, want);
  sessionStruct r;
  ASSERT_FALSE(r.Unmarshal(b));
  EXPECT_EQ(r.String(), "sessionStruct{protocol=openSessionRequest, sessionID=16909060, seq=168496141, "
                        "statusCode=1, payloadLen=1024, suffixLen=200}");
}

TEST(MieruMetadata, DecodeRefusals) {
  common::ScopedWallSource clock(kNow);
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool session;  // which decoder
    const char* want;
  };
  auto v = [](const MetadataBytes& b) { return std::vector<uint8_t>(b.begin(), b.end()); };
  auto dataBlock = [&](uint8_t type, uint32_t minute) {
    auto b = sessionBlock(type, minute);
    b[15] = b[16] = 0;
    return v(b);
  };
  // The clock is at kMinute, so the cases show a tolerance of one minute either way: 1 off passes,
  // 2 off fails. The error text gives the stamp in seconds, as in 28401838 * 60 = 1704110280. The
  // length must be exactly 32.
  const Case cases[] = {
      {"minus1", v(sessionBlock(2, kMinute - 1)), true, ""},
      {"plus1", v(sessionBlock(3, kMinute + 1)), true, ""},
      {"minus2", v(sessionBlock(2, kMinute - 2)), true, "invalid timestamp 1704110280"},
      {"plus2", v(sessionBlock(2, kMinute + 2)), true, "invalid timestamp 1704110520"},
      {"dataMinus2", dataBlock(6, kMinute - 2), false, "invalid timestamp 1704110280"},
      {"payload1024", v(sessionBlock(4, kMinute, 1024)), true, ""},
      {"payload1025", v(sessionBlock(4, kMinute, 1025)), true, "payload size 1025 exceed maximum value 1024"},
      {"type0session", v(sessionBlock(0, kMinute)), true, "invalid protocol 0"},
      {"type1data", dataBlock(1, kMinute), false, "invalid protocol 1"},
      {"type2data", dataBlock(2, kMinute), false, "invalid protocol 2"},
      {"type6session", v(sessionBlock(6, kMinute)), true, "invalid protocol 6"},
      {"type12data", dataBlock(12, kMinute), false, "invalid protocol 12"},
      {"short", std::vector<uint8_t>(31), true, "input bytes: 31, want 32"},
      {"long", std::vector<uint8_t>(33), false, "input bytes: 33, want 32"},
  };
  for (const auto& c : cases) {
    sessionStruct s;
    dataAckStruct d;
    // The blocks carry sequence number 0, so 99 surviving a refusal shows that the decoder did not
    // store the field before its checks were done.
    s.seq = d.seq = 99;
    auto err = c.session ? s.Unmarshal(c.in) : d.Unmarshal(c.in);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Text(), c.want) << c.name;
      EXPECT_EQ(c.session ? s.seq : d.seq, 99u) << c.name << ": a failed decode changed the record";
    }
  }
}

TEST(MieruMetadata, TimestampZeroWraps) {
  // With T = 0 the accepted range wraps to minutes 1 up to 2^32 - 1.
  common::ScopedWallSource clock(kNow);
  sessionStruct s;
  EXPECT_FALSE(s.Unmarshal(sessionBlock(2, 0)));
}

// The fields sit in byte 1 (the mode) and bytes 25 to 31. For types without them they must be
// written as zero even when set in the record, and read as zero whatever the bytes hold.
TEST(MieruMetadata, LowEntropyFieldsOnlyForTypes10And11) {
  common::ScopedWallSource clock(kNow);
  dataAckStruct d;
  d.base.protocol = protocolType::dataClientToServer;
  d.lowEntropyMode = 1;
  d.lowEntropyMask = 0x0000ffff;
  d.extractedPayloadLen = 5;
  d.lowEntropyMaskRotation = 3;
  auto b = d.Marshal();
  EXPECT_EQ(b[1], 0);
  for (int i = 25; i < 32; i++) EXPECT_EQ(b[i], 0) << i;

  // Type 8 with junk in the low-entropy bytes decodes with them zeroed.
  b[0] = 8;
  b[1] = 3;
  for (int i = 25; i < 32; i++) b[i] = 0xee;
  dataAckStruct r;
  ASSERT_FALSE(r.Unmarshal(b));
  EXPECT_EQ(r.lowEntropyMode, 0);
  EXPECT_EQ(r.lowEntropyMask, 0u);
  EXPECT_EQ(r.extractedPayloadLen, 0);
  EXPECT_EQ(r.lowEntropyMaskRotation, 0);
  EXPECT_EQ(r.String().back(), '}');

  // The first Marshal wrote zeros but left the values set in d, so changing the type brings them
  // out. The payload length is 16 because 5 extracted bytes need that much in mode 1.
  d.base.protocol = protocolType::dataClientToServerLowEntropy;
  d.payloadLen = 16;
  auto le = d.Marshal();
  ASSERT_FALSE(r.Unmarshal(le));
  EXPECT_EQ(r.lowEntropyMask, 0x0000ffffu);
  EXPECT_EQ(r.String(),
            "dataAckStruct{protocol=dataClientToServerLowEntropy, sessionID=0, seq=0, unAckSeq=0, windowSize=0, "
            "fragment=0, prefixLen=0, payloadLen=16, suffixLen=0, lowEntropyMode=LOW_ENTROPY_MODE_32, "
            "lowEntropyMask=0000ffff, extractedPayloadLen=5, lowEntropyMaskRotation=LOW_ENTROPY_MASK_ROTATE_RIGHT_3}");
}

// With mode 1 the expected payload is twice the extracted length, rounded up to a multiple of 8: 5
// gives 10, then 16; 32764 gives 65528; 32765 gives 65530, then 65536, which no longer fits 16
// bits. The type 7 row also has a bad mode and mask, so its message shows that the type is checked
// before them.
TEST(MieruMetadata, LowEntropyConsistency) {
  struct Case {
    uint8_t type;
    uint16_t extracted, payload;
    uint8_t mode;
    uint32_t mask;
    uint8_t rotation;
    const char* want;
  } cases[] = {
      {10, 0, 0, 1, 0xffff, 0, ""},
      {11, 0, 8, 1, 0xffff, 0, "low entropy payload length is 8, want 0"},
      {10, 32764, 65528, 1, 0xffff, 0, ""},
      {10, 32765, 65528, 1, 0xffff, 0, "encoded payload length for 32765 bytes exceeds 65535"},
      {10, 32769, 0, 1, 0xffff, 0, "invalid extracted payload length 32769"},
      {10, 5, 12, 1, 0xffff, 0, "invalid low entropy payload length 12"},
      {10, 5, 8, 1, 0xffff, 0, "low entropy payload length is 8, want 16"},
      {10, 5, 16, 0, 0xffff, 0, "invalid low entropy mode 0"},
      {10, 5, 16, 1, 0xff, 0, "low entropy mask has 8 one-bits, want 16"},
      {10, 5, 16, 1, 0xffff, 17, "invalid low entropy mask rotation 17"},
      {7, 0, 0, 0, 0, 0, "protocol 7 is not low entropy data"},
  };
  for (const auto& c : cases) {
    dataAckStruct d;
    d.base.protocol = static_cast<protocolType>(c.type);
    d.extractedPayloadLen = c.extracted;
    d.payloadLen = c.payload;
    d.lowEntropyMode = c.mode;
    d.lowEntropyMask = c.mask;
    d.lowEntropyMaskRotation = c.rotation;
    auto err = validateLowEntropyDataAckMetadata(d);
    EXPECT_EQ(err ? err.Text() : "", c.want) << int(c.type) << " " << c.extracted << " " << c.payload;
  }
}

TEST(MieruMetadata, Conversions) {
  sessionStruct s;
  s.base.protocol = protocolType::closeSessionResponse;
  dataAckStruct d;
  d.base.protocol = protocolType::ackServerToClient;
  EXPECT_EQ(toSessionStruct(&s), &s);
  EXPECT_EQ(toDataAckStruct(&s), nullptr);
  EXPECT_EQ(toDataAckStruct(&d), &d);
  EXPECT_EQ(toSessionStruct(&d), nullptr);
  // 12 and 2 lie just past the last enumerators. An enum with a fixed underlying type can hold
  // such values, so ToString must cope with them.
  EXPECT_EQ(ToString(static_cast<protocolType>(12)), "UNKNOWN");
  EXPECT_EQ(ToString(static_cast<statusCode>(2)), "UNKNOWN");
}

}  // namespace
}  // namespace zantor::protocol::mieru::protocol
