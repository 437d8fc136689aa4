/*
 * Checks the STUN code against the sample messages of RFC 5769, the layout of its own requests,
 * and malformed input. Most messages are written as hex text and turned into bytes by one helper.
 * In the tables, the expected text is either an address or an error, and one comparison covers
 * both, so a success where an error is due fails too.
 */
#include "protocol/hysteria2/realm/stun/stun.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace stun = zantor::protocol::hysteria2::realm::stun;

// Keeps the hex digits and drops everything else, so the texts can be spaced freely: "0001 0000"
// gives 4 bytes. A last digit without a partner is ignored.
std::vector<uint8_t> stunHex(std::string s) {
  std::vector<uint8_t> out;
  std::string digits;
  // The cast below is needed because isxdigit is undefined for negative values, which a plain char
  // may have.
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// RFC 5769's sample messages (their integrity and fingerprint attributes are
// the RFC's; the client reads past them).
const char* kSampleRequest =
    "0001 0058 2112a442 b7e7a701 bc34d686 fa87dfae 80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff 80290008 932ff9b1 51263b36 00060009 6576746a 3a683676 59202020 00080014"
    "9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2 80280004 e57a3bcf";
// The address is the second attribute. To reach it, the walk must skip an 11-byte value padded to
// 12, which is 16 bytes with its header.
const char* kSampleIPv4Response =
    "0101 003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7 80280004 c07d4c96";
// The attribute length 0x0014 is 4 + 16. This is the sample in which the transaction ID takes part
// in the unmasking, so a wrong mask past the cookie shows up here.
const char* kSampleIPv6Response =
    "0101 0048 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9 00080014 a382954e 4be67bf1 1784c97c 8292c275"
    "bfe3ed41 80280004 c8fb0b4c";

TEST(Stun, RFC5769SampleMessages) {
  // All three samples carry this transaction ID.
  const stun::TransactionID id{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  struct Case {
    const char* name;
    const char* hex;
    std::string want;  // address, or the error text
  } cases[] = {
      {"request", kSampleRequest, "XOR-MAPPED-ADDRESS not found"},
      {"ipv4 response", kSampleIPv4Response, "192.0.2.1:32853"},
      {"ipv6 response", kSampleIPv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const auto& c : cases) {
    auto raw = stunHex(c.hex);
    // Bytes past the declared length are not part of the message.
    auto padded = raw;
    padded.insert(padded.end(), {1, 2, 3});
    auto m = stun::Decode(padded);
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().Text();
    EXPECT_EQ(m->Raw, raw) << c.name;
    EXPECT_EQ(m->TransactionID, id) << c.name;
    auto a = m->XORMappedAddress();
    EXPECT_EQ(a.ok() ? a->String() : a.error().Text(), c.want) << c.name;
  }
}

TEST(Stun, BindingRequestLayout) {
  auto a = stun::NewBindingRequest();
  auto b = stun::NewBindingRequest();
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->Raw.size(), 20u);
  // Type 1, length 0 and the cookie; the transaction ID starts right after them, at byte 8.
  EXPECT_EQ(stunHex("0001 0000 2112a442"), std::vector<uint8_t>(a->Raw.begin(), a->Raw.begin() + 8));
  EXPECT_TRUE(std::equal(a->TransactionID.begin(), a->TransactionID.end(), a->Raw.begin() + 8));
  // Two random 12-byte IDs agree once in 2^96 draws, so equal ones mean the ID is not fresh.
  EXPECT_NE(a->TransactionID, b->TransactionID);
  auto back = stun::Decode(a->Raw);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->TransactionID, a->TransactionID);
}

// The cases cover the header, then the attribute list, then the address value itself. Those built
// with msg have a sound header, so they get through Decode and fail or succeed in
// XORMappedAddress.
TEST(Stun, MalformedMessagesAndAttributes) {
  const std::string head = "0101 %LEN% 2112a442 000102030405060708090a0b";
  auto msg = [&](std::string attrs) {
    auto a = stunHex(attrs);
    auto h = head;
    // Puts the byte count of the attributes in as four hex digits, 12 bytes as 000c, so the
    // declared length always fits the message.
    char len[8];
    std::snprintf(len, sizeof len, "%04zx", a.size());
    h.replace(h.find("%LEN%"), 5, len);
    auto m = stunHex(h);
    m.insert(m.end(), a.begin(), a.end());
    return m;
  };
  // In "attribute past the end" the value should have 8 bytes and only 4 are there, so 12 bytes
  // are needed where 8 remain. The 5-byte value needs 4 + 8 = 12 with its padding, and the message
  // holds 9. Three stray bytes are less than an attribute header and end the walk as an empty list
  // would.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;  // Decode's error, or XORMappedAddress's result
  } cases[] = {
      {"19 bytes", std::vector<uint8_t>(19), "STUN message too short: 19"},
      {"bad cookie", stunHex("0101 0000 2112a443 000102030405060708090a0b"), "invalid STUN magic cookie"},
      {"length past the end", stunHex("0101 0004 2112a442 000102030405060708090a0b 0000"),
       "truncated STUN message"},
      {"no attributes", msg(""), "XOR-MAPPED-ADDRESS not found"},
      {"three stray bytes", msg("0020 00"), "XOR-MAPPED-ADDRESS not found"},
      {"attribute past the end", msg("0020 0008 0001a147"), "truncated STUN attribute"},
      // The padding of a 5-byte value reaches past the message.
      {"padding past the end", msg("8022 0005 0102030405"), "truncated STUN attribute"},
      {"value too short", msg("0020 0002 00010000"), "XOR-MAPPED-ADDRESS too short: 2"},
      {"unknown family", msg("0020 0008 0003a147 e112a643"), "unknown XOR-MAPPED-ADDRESS family: 3"},
      {"IPv4 with IPv6 length", msg("0020 0014 0001a147 e112a643 00000000 00000000 00000000"),
       "XOR-MAPPED-ADDRESS length mismatch: 20"},
      // MAPPED-ADDRESS (0x0001) alone does not count.
      {"mapped address only", msg("0001 0008 00018055 c0000201"), "XOR-MAPPED-ADDRESS not found"},
      // The first XOR-MAPPED-ADDRESS decides, after skipped padded ones.
      {"first of two", msg("8022 0001 41000000 0020 0008 0001a147 e112a643 0020 0008 0001a147 e112a644"),
       "192.0.2.1:32853"},
  };
  for (const auto& c : cases) {
    auto m = stun::Decode(c.bytes);
    // When Decode refuses the bytes, there is no message to ask for an address.
    if (!m.ok()) {
      EXPECT_EQ(m.error().Text(), c.want) << c.name;
      continue;
    }
    auto a = m->XORMappedAddress();
    EXPECT_EQ(a.ok() ? a->String() : a.error().Text(), c.want) << c.name;
  }
}

}  // namespace
