/*
 * Checks the QPACK coder against fixed byte strings, by round trips and with malformed input. Hex
 * literals pin the wire format, which a round trip alone would not, since an encoder and decoder
 * could share the same mistake. Each table-driven case is independent, and SCOPED_TRACE names the
 * failing one where it is used.
 */
#include "platform/h3/qpack.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/quic/test_util.h"

namespace zantor::platform::h3 {
namespace {

using platform::quic::quictest::Unhex;

// RFC 7541 Appendix C.4 strings (the same Huffman code as QPACK).
TEST(Huffman, MatchesTheSampleStrings) {
  // "302" needs 6 + 5 + 5 bits and so fills two bytes with no padding; the empty string must give
  // no bytes at all.
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
      {"no-cache", "a8eb10649cbf"},
      {"custom-key", "25a849e95ba97d7f"},
      {"custom-value", "25a849e95bb8e8b4bf"},
      {"302", "6402"},
      {"private", "aec3771a4b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HuffmanEncode(c.text), Unhex(c.hex));
    auto d = HuffmanDecode(Unhex(c.hex), 1000);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(*d, c.text);
  }
  // Every byte value survives a round trip.
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(char(i));
  auto d = HuffmanDecode(HuffmanEncode(all), 1000);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, all);
}

TEST(Huffman, RejectsBadPaddingEosAndOversizedOutput) {
  // Five zero bits decode to "0"; the three zeros left over are not the ones that padding
  // requires.
  EXPECT_FALSE(HuffmanDecode(Unhex("00"), 10).ok());          // padding of zeros
  // The first 30 one bits complete the EOS code, which is an error even though padding is made of
  // its leading bits.
  EXPECT_FALSE(HuffmanDecode(Unhex("ffffffff"), 10).ok());    // EOS
  EXPECT_FALSE(HuffmanDecode(Unhex("f1e3c2e5ff"), 10).ok());  // padding longer than 7 bits
  EXPECT_FALSE(HuffmanDecode(Unhex("f1e3c2e5f23a6ba0ab90f4ff"), 5).ok());
}

TEST(Qpack, DecodesTheSampleAndRoundTrips) {
  // After the two prefix bytes, 0x51 is a literal with static name 1 (":path"), and 0x0b is a
  // plain length of 11.
  auto f = DecodeFieldSection(Unhex("0000510b2f696e6465782e68746d6c"), 4096);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(*f, (Fields{{":path", "/index.html"}}));

  // Mixes exact matches, name-only matches and names absent from the table, so each encoder branch
  // runs; the empty value covers a zero length.
  Fields fields = {{":method", "GET"},        {":scheme", "https"},  {":authority", "example.com"},
                   {":path", "/a/b?c=d"},     {"user-agent", "x/1"}, {"x-custom", "Value With Spaces"},
                   {"accept", "*/*"},         {"x-empty", ""},       {"content-length", "123456"}};
  Bytes enc = EncodeFieldSection(fields);
  auto back = DecodeFieldSection(enc, 4096);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, fields);
  // ":method GET" is static entry 17: one byte.
  EXPECT_EQ(enc[2], 0xc0 | 17);
}

// Most cases start with a valid 0000 prefix, so the fault lies in the field line. In 0000ff24 the
// index is 63 + 36 = 99, one past the last entry.
TEST(Qpack, RejectsDynamicReferencesAndOversizedSections) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"required insert count", "0100"},
      {"dynamic indexed", "000080"},
      {"dynamic name reference", "000040"},
      {"post-base indexed", "000010"},
      {"post-base name reference", "000000"},
      {"static index past the table", "0000ff24"},
      {"name length past the section", "00002f0f61"},
      {"value length past the section", "0000510f2f"},
      {"huge length prefix", "0000517fffffffffffffffffff01"},
      {"upper-case name", "0000234142430161"},
      {"prefix cut short", "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeFieldSection(Unhex(c.hex), 4096).ok());
  }
  // The size cap counts names, values and 32 per field.
  Fields big = {{"x-a", std::string(100, 'v')}};
  // The value shrinks to 88 Huffman bytes here, so the limits below show that decoded lengths are
  // what count.
  Bytes enc = EncodeFieldSection(big);
  EXPECT_TRUE(DecodeFieldSection(enc, 3 + 100 + 32).ok());
  EXPECT_FALSE(DecodeFieldSection(enc, 3 + 100 + 31).ok());
}

TEST(Qpack, PrefixedIntegers) {
  // RFC 7541 C.1: 10 with a 5-bit prefix, 1337 with 5 bits, 42 with 8.
  struct Case {
    uint64_t v;
    int bits;
    const char* hex;
  } cases[] = {{10, 5, "0a"}, {1337, 5, "1f9a0a"}, {42, 8, "2a"}, {31, 5, "1f00"}};
  // 31 fills a 5-bit prefix exactly, so it needs the extra zero byte. The final pos shows that the
  // reader consumed just what was written.
  for (const auto& c : cases) {
    Bytes out;
    AppendPrefixedInt(out, 0, c.bits, c.v);
    EXPECT_EQ(out, Unhex(c.hex));
    size_t pos = 0;
    uint64_t v;
    ASSERT_TRUE(ReadPrefixedInt(out, pos, c.bits, v));
    EXPECT_EQ(v, c.v);
    EXPECT_EQ(pos, out.size());
  }
  // 0x9a promises another byte that never comes; the read must fail and leave pos at 0.
  Bytes cut = Unhex("1f9a");
  size_t pos = 0;
  uint64_t v;
  EXPECT_FALSE(ReadPrefixedInt(cut, pos, 5, v));
  EXPECT_EQ(pos, 0u);
}

}  // namespace
}  // namespace zantor::platform::h3
