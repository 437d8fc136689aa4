#include "platform/jsontext/quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zantor::platform::jsontext {
namespace {

// Length of the well-formed sequence at s[i], or 0; straight from the table
// of well-formed byte sequences, one byte at a time.
size_t refSequence(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u; };
  unsigned b0 = b(0);
  auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (in(b0, 0xC2, 0xDF) && in(b(1), 0x80, 0xBF)) {
    cp = (b0 & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  unsigned lo1 = b0 == 0xE0 ? 0xA0 : 0x80, hi1 = b0 == 0xED ? 0x9F : 0xBF;
  if (in(b0, 0xE0, 0xEF) && in(b(1), lo1, hi1) && in(b(2), 0x80, 0xBF)) {
    cp = (b0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    return 3;
  }
  lo1 = b0 == 0xF0 ? 0x90 : 0x80, hi1 = b0 == 0xF4 ? 0x8F : 0xBF;
  if (in(b0, 0xF0, 0xF4) && in(b(1), lo1, hi1) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF)) {
    cp = (b0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

// Length of the maximal ill-formed subpart at s[i]: the longest prefix of a
// well-formed sequence that is there, at least one byte.
size_t refBad(std::string_view s, size_t i) {
  for (size_t len = 3; len >= 2; --len) {
    if (i + len > s.size()) continue;
    // A prefix is valid when some completion of it is well-formed.
    for (unsigned fill = 0x80; fill <= 0xBF; ++fill) {
      std::string t(s.substr(i, len));
      t.append(4 - len, static_cast<char>(fill));
      uint32_t cp;
      if (refSequence(t, 0, cp) > len) return len;
    }
  }
  return 1;
}

std::string reference(std::string_view s, Style style) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = refSequence(s, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += refBad(s, i);
      continue;
    }
    char buf[8];
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || (style.html && (cp == '<' || cp == '>' || cp == '&')) ||
               (style.lineSeparators && (cp == 0x2028 || cp == 0x2029))) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

// Every byte or sequence that takes the quoting off its plain path, at every
// offset of two 16-byte blocks (and so of every 8-byte word and tail), alone
// and with a second one a few bytes later, in each style.
TEST(Quote, EverySpecialAtEveryOffsetMatchesAPlainQuoter) {
  std::vector<std::string> specials;
  for (int c = 0; c < 0x20; ++c) specials.emplace_back(1, static_cast<char>(c));
  for (const char* s : {"\"",
                        "\\",
                        "<",
                        ">",
                        "&",
                        "\x7f",
                        "\xC3\xA9",
                        "\xE2\x80\xA8",
                        "\xE2\x80\xA9",
                        "\xF0\x9F\x98\x80",
                        "\xEF\xBB\xBF",
                        "\x80",
                        "\xBF",
                        "\xC0\xAF",
                        "\xC1",
                        "\xF5",
                        "\xFF",
                        "\xE2\x80",
                        "\xE2\x28\xA1",
                        "\xED\xA0\x80",
                        "\xF4\x90\x80\x80",
                        "\xE0\x80\x80",
                        "\xF0\x80",
                        "\xC3"}) {
    specials.emplace_back(s);
  }
  const std::string filler = "plain words of ordinary text, forty-eight bytes";
  const Style styles[] = {
      {}, {.html = false, .lineSeparators = false}, {.html = true, .lineSeparators = false}};
  for (const Style& style : styles) {
    for (const auto& a : specials) {
      for (size_t off = 0; off < 32; ++off) {
        for (size_t gap : {size_t(0), size_t(1), size_t(7), size_t(16), std::string::npos}) {
          std::string text = filler.substr(0, off) + a;
          if (gap != std::string::npos) text += filler.substr(0, gap) + "\n";
          text += filler.substr(0, 40 - off % 8);
          for (size_t cut : {text.size(), off + a.size()}) {  // also ending right after it
            std::string_view in(text.data(), cut);
            ASSERT_EQ(Quote(in, style), reference(in, style))
                << "special " << testing::PrintToString(a) << " at " << off << " gap " << gap << " html "
                << style.html;
          }
        }
      }
    }
  }
}

TEST(Quote, LongTextAcrossSlicesAndRawEscapeTo) {
  // Longer than one slice of AppendEscaped, with sequences on every cut.
  std::string text;
  for (int i = 0; text.size() < 70000; ++i)
    text += i % 5 ? "line \xE2\x80\xA8 \xC3\xA9t\xC3\xA9 <b>\n" : "\xF0\x9F\x98\x80\t\"q\"";
  text += "\xE2\x80";  // cut short at the end
  EXPECT_EQ(Quote(text), reference(text, {}));
  std::string raw(MaxEscapedSize(text.size()), '\0');
  raw.resize(static_cast<size_t>(EscapeTo(raw.data(), text) - raw.data()));
  EXPECT_EQ("\"" + raw + "\"", reference(text, {}));
}

TEST(Utf8, PiecewiseCheckAgreesWithTheWholeCheck) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"ascii only", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end", true},
      {"\xC3", false},              // cut short at the very end
      {"a\xC3(b", false},           // bad continuation
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC0\xAF", false},          // overlong
      {"x\x80y", false},            // lone continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
    // Fed in two pieces cut at every point, as a body arrives.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      std::string_view all = c.text;
      bool bad = false;
      size_t checked = ValidUtf8Prefix(all.substr(0, cut), bad);
      if (!bad) checked += ValidUtf8Prefix(all.substr(checked), bad);
      EXPECT_EQ(!bad && checked == all.size(), c.valid) << testing::PrintToString(c.text) << " cut " << cut;
    }
  }
}

TEST(Utf8, CutsKeepSequencesWhole) {
  std::string text = "ab\xF0\x9F\x98\x80\xC3\xA9";
  EXPECT_EQ(CutAtCharBoundary(text, 100), text.size());
  EXPECT_EQ(CutAtCharBoundary(text, 4), 2u);  // back to the 4-byte sequence's lead
  EXPECT_EQ(CutAtCharBoundary(text, 6), 6u);
  EXPECT_EQ(CutAtCharBoundary(text, 7), 6u);
  // Lone continuation bytes: one replacement each wherever the cut falls.
  EXPECT_EQ(CutAtCharBoundary(std::string(8, '\x80'), 5), 2u);
}

}  // namespace
}  // namespace zantor::platform::jsontext
