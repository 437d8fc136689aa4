#include "platform/idna/idna.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zantor::platform::idna {
namespace {

std::string hexOf(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string labelOf(size_t n) { return std::string(n, 'a'); }

// A name of exactly n bytes: 63-byte labels, then the rest.
std::string nameOf(size_t n) {
  std::string s;
  while (n > 64) {
    s += labelOf(63) + ".";
    n -= 64;
  }
  return s + labelOf(n);
}

struct Case {
  std::string name;
  std::string want;  // empty: refused
  // Why the independent oracle (Debian's python3-idna, IDNA 2008 with the
  // UTS #46 mapping) answers otherwise, or null when it agrees.
  const char* oracleDiffers = nullptr;
};

std::vector<Case> cases() {
  return {
      {"example.com", "example.com"},
      {"ExAmple.COM", "example.com"},
      {"example.com.", "example.com."},
      {"b\xc3\xbc" "cher.example", "xn--bcher-kva.example"},
      // Non-transitional: sharp s stays (transitional processing gives "strasse").
      {"stra\xc3\x9f" "e.de", "xn--strae-oqa.de"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.jp", "xn--wgv71a119e.jp"},
      // Fullwidth letters map to ASCII.
      {"\xef\xbd\x81\xef\xbd\x82\xef\xbd\x83.example", "abc.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"-leading.example", ""},
      {"trailing-.example", ""},
      {"ab--cd.example", ""},
      {"under_score.example", ""},
      {"a b.example", ""},
      // A zero-width joiner between Latin letters breaks CONTEXTJ; after a
      // virama it is allowed.
      {"a\xe2\x80\x8d" "b.example", ""},
      {"\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d\xe0\xa4\xb7.example", "xn--11b2ezcw70k.example"},
      {"a\xe2\x80\x8c" "b.example", ""},
      // Right-to-left labels: a whole Arabic name passes the Bidi rule; a
      // label mixing Latin and Arabic letters, or starting an RTL label
      // with a digit, does not.
      {"\xd9\x85\xd8\xab\xd8\xa7\xd9\x84.\xd8\xa5\xd8\xae\xd8\xaa\xd8\xa8\xd8\xa7\xd8\xb1",
       "xn--mgbh0fb.xn--kgbechtv"},
      {"a\xd9\x85\xd8\xab\xd8\xa7\xd9\x84.example", ""},
      {"1\xd9\x85\xd8\xab\xd8\xa7\xd9\x84.example", ""},
      // Lengths are the caller's: the converter passes them through.
      {labelOf(63) + ".example", labelOf(63) + ".example"},
      {labelOf(64) + ".example", labelOf(64) + ".example", "refuses a label over 63 bytes (\"Label too long\")"},
      {nameOf(253), nameOf(253)},
      {nameOf(254), nameOf(254), "refuses a name over 253 bytes (\"Domain too long\")"},
      {"", "", "refuses an empty name (\"Empty domain\"); ours gives an empty result, which callers refuse"},
      // An emoji is valid under UTS #46 (Unicode 15 in ICU 72) but not a
      // PVALID code point of IDNA 2008.
      {"\xf0\x9f\x91\x8d.example", "xn--yp8h.example", "refuses an emoji (IDNA 2008 codepoint not allowed)"},
      {std::string("a\0b.example", 11), ""},
      {"\xff\xfe.example", ""},
  };
}

std::string python() {
  // Debian's package lives beside the system interpreter; a private one
  // earlier on PATH may carry another idna.
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

TEST(IDNA, ToASCIITable) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(hexOf(c.name));
    auto got = ToASCII(c.name);
    if (c.want.empty() && !c.oracleDiffers) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The same table through Debian's python3-idna (idna.encode with uts46,
// non-transitional, STD3 rules): every answer agrees except the rows that
// say why not.
TEST(IDNA, AgreesWithPythonIdna) {
  std::string py = python();
  if (std::system((py + " -c 'import idna' 2>/dev/null").c_str()) != 0) {
    // scripts/test sets ZANTOR_ORACLES=required once every oracle is there.
    const char* req = std::getenv("ZANTOR_ORACLES");
    if (req && std::string_view(req) == "required") FAIL() << "python3-idna is missing";
    GTEST_SKIP() << "python3-idna is missing";
  }
  auto dir = std::filesystem::temp_directory_path();
  auto input = dir / ("idna-oracle-" + std::to_string(getpid()) + ".txt");
  {
    std::ofstream f(input);
    for (const auto& c : cases()) f << hexOf(c.name) << "\n";
  }
  std::string script =
      "import sys, idna\n"
      "for line in sys.stdin:\n"
      "    name = bytes.fromhex(line.strip())\n"
      "    try:\n"
      "        print('ok ' + idna.encode(name.decode('utf-8'), uts46=True, transitional=False,"
      " std3_rules=True).decode())\n"
      "    except Exception:\n"
      "        print('err')\n";
  std::string cmd = py + " -c \"$ZANTOR_IDNA_ORACLE\" < " + input.string();
  setenv("ZANTOR_IDNA_ORACLE", script.c_str(), 1);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  std::filesystem::remove(input);
  ASSERT_EQ(rc, 0) << out;
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  auto all = cases();
  ASSERT_EQ(lines.size(), all.size()) << out;
  for (size_t i = 0; i < all.size(); i++) {
    const auto& c = all[i];
    SCOPED_TRACE(hexOf(c.name));
    auto ours = ToASCII(c.name);
    std::string mine = ours ? "ok " + *ours : "err";
    if (c.oracleDiffers) {
      EXPECT_NE(lines[i], mine) << "the oracle now agrees: drop the note \"" << c.oracleDiffers << "\"";
    } else {
      EXPECT_EQ(lines[i], mine);
    }
  }
}

}  // namespace
}  // namespace zantor::platform::idna
