/*
 * Checks the JSON writer from the escaping of single strings up to whole documents. Most tests
 * compare the exact output bytes, so a change in escaping, number format or key order shows up
 * here. Strings, doubles and a nested value are also read back with ReadValue, which ties the
 * writer to the reader. The misuse cases look only at whether Finish fails.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "platform/json/reader.h"

namespace zantor::platform::json {
namespace {

// U+FFFD as UTF-8 bytes; a macro, so that it joins neighbouring string literals at compile time.
#define FFFD "\xEF\xBF\xBD"

// The input is a std::string so that a case can contain a NUL byte, given with an explicit length.
struct EscapeCase {
  const char* name;
  std::string in;
  std::string want;  // without the quotes
};

// The ill-formed cases pin how many U+FFFD come out. The truncated e2 82 gives one, because both
// bytes begin a legal sequence; e0 80 af gives three, because 80 cannot follow e0 and so each byte
// stands alone.
TEST(Quote, Escapes) {
  const EscapeCase cases[] = {
      {"plain", "plain text/path", "plain text/path"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"named controls", "\n\r\t", "\\n\\r\\t"},
      {"other controls", std::string("\0\x01\x08\x0c\x1f", 5), "\\u0000\\u0001\\u0008\\u000c\\u001f"},
      {"DEL stays", "\x7f", "\x7f"},
      {"HTML characters", "<a>&amp;</a>", "\\u003ca\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"valid multi-byte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"neighbour of the separators", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"lone continuation byte",
       "a\x80"
       "b",
       "a" FFFD "b"},
      {"two continuation bytes", "\xbf\x80", FFFD FFFD},
      {"truncated 3-byte sequence at the end", "a\xe2\x82", "a" FFFD},
      {"truncated 3-byte sequence before ASCII", "\xe2\x82x", FFFD "x"},
      {"truncated 4-byte sequence", "\xf0\x9f\x98<", FFFD "\\u003c"},
      {"truncated 2-byte sequence", "\xc3", FFFD},
      {"overlong 2-byte NUL", "\xc0\x80", FFFD FFFD},
      {"overlong 2-byte slash", "\xc1\xaf", FFFD FFFD},
      {"overlong 3-byte", "\xe0\x80\xaf", FFFD FFFD FFFD},
      {"overlong 4-byte", "\xf0\x80\x80\xaf", FFFD FFFD FFFD FFFD},
      {"surrogate encoded in UTF-8", "\xed\xa0\x80", FFFD FFFD FFFD},
      {"surrogate pair encoded in UTF-8", "\xed\xa0\xbd\xed\xb8\x80", FFFD FFFD FFFD FFFD FFFD FFFD},
      {"above U+10FFFF", "\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD},
      {"F5 lead", "\xf5\x80\x80\x80", FFFD FFFD FFFD FFFD},
      {"FF byte", "\xff", FFFD},
      {"valid after invalid", "\xff\xc3\xa9", FFFD "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), "\"" + c.want + "\"") << c.name;
    // Whatever the bytes, the output is valid UTF-8 that reads back.
    EXPECT_TRUE(IsValidUtf8(Quote(c.in))) << c.name;
    auto back = ReadValue(Quote(c.in));
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().Text();
    // Well-formed input must come back unchanged. Ill-formed input must differ, since what is read
    // back holds U+FFFD in place of the bad bytes.
    EXPECT_EQ(IsValidUtf8(c.in), *back->AsText() == c.in) << c.name;
  }
}

// Long runs are skipped a word at a time: every special byte must still be
// seen wherever it falls in a word, and between words.
TEST(Quote, SpecialBytesAtEveryOffsetOfLongRuns) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},      {"\\", "\\\\"},
      {"<", "\\u003c"},    {">", "\\u003e"},
      {"&", "\\u0026"},    {"\n", "\\n"},
      {"\x1f", "\\u001f"}, {std::string(1, '\0'), "\\u0000"},
      {"\x7f", "\x7f"},    {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", FFFD},      {"\xe2\x80\xa8", "\\u2028"},
  };
  for (const auto& [in, out] : specials) {
    // Offsets 0 to 23 cover each position of an eight-byte word three times over, and the filler
    // always adds up to 40 letters, so plain bytes follow the special one in every round.
    for (size_t at = 0; at < 24; ++at) {
      std::string text = std::string(at, 'a') + in + std::string(40 - at, 'b');
      EXPECT_EQ(Quote(text), "\"" + std::string(at, 'a') + out + std::string(40 - at, 'b') + "\"")
          << "byte " << int(static_cast<unsigned char>(in[0])) << " at " << at;
      // Only the lone ff is ill-formed; NUL and the other control characters need escaping but are
      // valid UTF-8.
      bool valid = in != "\xff";
      EXPECT_EQ(IsValidUtf8(text), valid) << "at " << at;
    }
  }
  // A truncated sequence at the very end of a long valid run.
  EXPECT_FALSE(IsValidUtf8(std::string(64, 'a') + "\xe2\x82"));
  // The same run with the third byte present is complete, so it must pass.
  EXPECT_TRUE(IsValidUtf8(std::string(64, 'a') + "\xe2\x82\xac"));
}

struct DoubleCase {
  double d;
  const char* want;
};

// The table pins both edges of plain notation: 1e20 and 1e-6 are still written out, while 1e21 and
// 1e-7 take an exponent. 9007199254740993 is 2^53 + 1, which a double cannot hold, so its text
// ends in 2.
TEST(Writer, WritesDoublesInShortestForm) {
  const DoubleCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {443, "443"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    auto text = Write(Value(c.d));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.want);
    auto back = ReadValue(*text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back->AsNumber(), c.d) << c.want;
    // -0.0 equals 0.0, so the comparison above would not notice a lost sign.
    EXPECT_EQ(std::signbit(*back->AsNumber()), std::signbit(c.d)) << c.want;
  }
  for (double bad :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // The bad number sits in a list inside a map, so its error has to survive the closing of both
    // containers before Finish returns it.
    auto text = Write(MakeMap({{"x", MakeList({bad})}}));
    ASSERT_FALSE(text.ok());
    // The writer returns a more specific error with this one as its cause, and Is must still find
    // it.
    EXPECT_TRUE(Is(text.error(), ErrUnsupportedValue));
  }
}

// Int and Uint never go through double, so 2^53 + 1 keeps its final 3 here, unlike in a Value. The
// two limits check the full width of each type.
TEST(Writer, WritesIntegersExactly) {
  Writer w;
  w.BeginList()
      .Int(std::numeric_limits<int64_t>::min())
      .Int(0)
      .Uint(std::numeric_limits<uint64_t>::max())
      .Int(9007199254740993)
      .EndList();
  auto text = std::move(w).Finish();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "[-9223372036854775808,0,18446744073709551615,9007199254740993]");
}

TEST(Writer, SortsMapKeysByBytes) {
  // Bytes decide the order: the empty key first, then B (42 in hex), _ (5f), a (61), and last the
  // key starting with c3, which must compare as unsigned to land after the ASCII keys.
  Value v = MakeMap({{"b", 1}, {"\xc3\xa9", 2}, {"aa", 3}, {"a", 4}, {"_", 5}, {"B", 6}, {"", 7}});
  EXPECT_EQ(*Write(v), "{\"\":7,\"B\":6,\"_\":5,\"a\":4,\"aa\":3,\"b\":1,\"\xc3\xa9\":2}");

  // An unordered_map promises no order, so the expected text relies on SortedMap sorting the keys
  // itself. X-A has no values and must come out as an empty list, not be dropped.
  std::unordered_map<std::string, std::vector<std::string>> headers = {
      {"X-B", {"2"}}, {"Content-Type", {"text/plain", "x<y"}}, {"X-A", {}}};
  Writer w;
  w.BeginObject()
      .Key("headers")
      .SortedMap(headers)
      .Key("n")
      .SortedMap(std::map<std::string, int>{})
      .EndObject();
  EXPECT_EQ(*std::move(w).Finish(),
            R"({"headers":{"Content-Type":["text/plain","x\u003cy"],"X-A":[],"X-B":["2"]},"n":{}})");
}

TEST(Writer, BuildsAnAnswer) {
  std::map<std::string, std::string> headers = {{"Content-Type", "text/html"}, {"Age", "1"}};
  Writer w;
  // The outer keys keep the order of the calls, while SortedMap puts Age before Content-Type. The
  // chain may be split over statements because all state lives in the writer.
  w.BeginObject().Key("ok").Bool(true).Key("status").Int(200).Key("headers").SortedMap(headers);
  w.Key("body").String("<b>hi</b>\n").Key("elapsedMs").Int(12).EndObject();
  EXPECT_EQ(*std::move(w).Finish(),
            R"({"ok":true,"status":200,"headers":{"Age":"1","Content-Type":"text/html"},)"
            R"("body":"\u003cb\u003ehi\u003c/b\u003e\n","elapsedMs":12})");

  Writer f;
  f.BeginObject().Key("ok").Bool(false).Key("elapsedMs").Int(0);
  f.Key("error").BeginObject().Key("code").String("INPUT").Key("message").String("m").EndObject();
  f.EndObject();
  EXPECT_EQ(*std::move(f).Finish(), R"({"ok":false,"elapsedMs":0,"error":{"code":"INPUT","message":"m"}})");
}

TEST(Writer, MisuseFails) {
  // Each case needs a fresh writer, since an error, once kept, stays.
  auto finish = [](auto build) {
    Writer w;
    build(w);
    return std::move(w).Finish();
  };
  EXPECT_FALSE(finish([](Writer& w) { w.BeginObject().Int(1).EndObject(); }).ok());       // value without key
  EXPECT_FALSE(finish([](Writer& w) { w.BeginObject().Key("a").EndObject(); }).ok());     // key without value
  // Key writes nothing here and the list is closed properly, so only the kept error makes Finish
  // fail.
  EXPECT_FALSE(finish([](Writer& w) { w.BeginList().Key("a").Int(1).EndList(); }).ok());  // key in a list
  EXPECT_FALSE(finish([](Writer& w) { w.BeginObject().EndList(); }).ok());                // wrong end
  EXPECT_FALSE(finish([](Writer& w) { w.BeginList(); }).ok());                            // left open
  EXPECT_FALSE(finish([](Writer& w) { w.Int(1).Int(2); }).ok());                          // two documents
  EXPECT_FALSE(finish([](Writer&) {}).ok());                                              // nothing
  // The one correct case: after the inner list ends, the outer list must know it already has an
  // element and put a comma before null.
  EXPECT_EQ(*finish([](Writer& w) { w.BeginList().BeginList().EndList().Null().EndList(); }), "[[],null]");
}

TEST(Writer, RoundTripsValues) {
  // The text entry gives its length of 21 bytes because it starts with NUL, where a plain C string
  // would end.
  Value v = MakeMap({
      {"type", "vmess"},
      {"port", 443},
      {"alterId", 0},
      {"neg", -0.0},
      {"big", 9007199254740993.0},
      {"tiny", 5e-324},
      {"ratio", 0.1},
      {"huge", 1.5e300},
      {"udp", true},
      {"tls", false},
      {"sni", nullptr},
      {"text", std::string("\0\x1f\"\\/<>&\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\xf0\x9f\x98\x80\x7f", 21)},
      {"ws-opts", MakeMap({{"path", "/p?ed=2048"}, {"headers", MakeMap({{"Host", "h.example"}})}})},
      {"alpn", MakeList({"h2", "http/1.1", MakeList({}), MakeMap({})})},
  });
  auto text = Write(v);
  ASSERT_TRUE(text.ok());
  auto back = ReadValue(*text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, v);
  EXPECT_TRUE(std::signbit(*back->Find("neg")->AsNumber()));
  // Written text is canonical: writing what was read gives the same bytes.
  EXPECT_EQ(*Write(*back), *text);
}

}  // namespace
}  // namespace zantor::platform::json
