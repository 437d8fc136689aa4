#include <gtest/gtest.h>

#include <optional>

#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace zantor::platform::encoding {
namespace {

Bytes B(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, EncodesAndDecodesTheRfc4648VectorsInEveryForm) {
  // RFC 4648 section 10, plus bytes that differ between the alphabets.
  struct Case {
    Bytes in;
    const char *std, *url, *rawStd, *rawUrl;
  } cases[] = {
      {B(""), "", "", "", ""},
      {B("f"), "Zg==", "Zg==", "Zg", "Zg"},
      {B("fo"), "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {B("foo"), "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {B("foob"), "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {B("fooba"), "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
      {B("foobar"), "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {Bytes{0xfb, 0xff}, "+/8=", "-_8=", "+/8", "-_8"},
      {Bytes{0xfb, 0xef, 0xbe}, "++++", "----", "++++", "----"},
  };
  struct Form {
    const Base64& enc;
    const char* Case::*text;
  } forms[] = {{StdBase64, &Case::std},
               {URLBase64, &Case::url},
               {RawStdBase64, &Case::rawStd},
               {RawURLBase64, &Case::rawUrl}};
  for (const Case& c : cases) {
    for (const Form& f : forms) {
      const char* text = c.*(f.text);
      SCOPED_TRACE(text);
      EXPECT_EQ(f.enc.Encode(c.in), text);
      EXPECT_EQ(f.enc.EncodedLen(c.in.size()), std::string_view(text).size());
      for (const Base64& dec : {f.enc, f.enc.Strict()}) {
        auto got = dec.Decode(text);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(*got, c.in);
      }
    }
  }
  EXPECT_EQ(StdBase64.Encode(std::string_view("user:pass")), "dXNlcjpwYXNz");
}

TEST(Base64, RefusesWhatIsNotAnEncoding) {
  struct Case {
    const Base64& enc;
    const char* in;
    std::optional<size_t> at;  // empty: accepted
  } cases[] = {
      {StdBase64, "AQ\r\nID", std::nullopt},  // line breaks are skipped
      {StdBase64, "AR==", std::nullopt},      // stray low bits pass unless strict
      {StdBase64, "AQ", 2},                   // padding is required
      {StdBase64, "A===", 1},                 // one symbol cannot make a byte
      {StdBase64, "AQ=D", 2},                 // "x=" must be followed by "="
      {StdBase64, "AQ=", 3},                  // the input ends inside the padding
      {StdBase64, "AQ==AQID", 2},             // nothing after the padding
      {StdBase64, "-_8=", 0},                 // the other alphabet
      {StdBase64, "AQI D", 3},
      {StdBase64, "AQ\nI D", 4},              // positions count the line break
      {URLBase64, "+/8=", 0},
      {RawStdBase64, "AQ==", 2},  // no padding in an unpadded encoding
      {RawStdBase64, "AQIDB", 5}, // a last quantum of one symbol
      {RawURLBase64, "_w", std::nullopt},
      {StdBase64.Strict(), "AR==", 1},  // non-zero bits after the last byte
      {RawStdBase64.Strict(), "AQJ", 2},
      {RawStdBase64.Strict(), "AQI", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = c.enc.Decode(c.in);
    if (!c.at) {
      EXPECT_TRUE(got) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "illegal base64 data at input byte " + std::to_string(*c.at));
  }
}

TEST(Hex, RoundTripsAndRefusesBadInput) {
  Bytes all;
  for (int i = 0; i < 256; i++) all.push_back(uint8_t(i));
  std::string text = HexEncode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  auto back = HexDecode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
  EXPECT_EQ(*HexDecode("ABcd"), (Bytes{0xab, 0xcd}));

  struct Case {
    const char* in;
    const char* err;
  } bad[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00 1", "encoding/hex: invalid byte: U+0020 ' '"},
      {"00\x01", "encoding/hex: invalid byte: U+0001"},  // before the odd length
      {"0\xff", "encoding/hex: invalid byte: U+00FF"},
  };
  for (const Case& c : bad) {
    auto got = HexDecode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace zantor::platform::encoding
