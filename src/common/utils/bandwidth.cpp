#include "common/utils/bandwidth.h"

#include <charconv>
#include <cstdint>

namespace zantor::common::utils {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The white space of the pattern's \s: tab, newline, form feed, carriage
// return and blank.
bool isSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool mulOverflows(uint64_t a, uint64_t b, uint64_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

// digits, \s*, [KMGT]?, [Bb], "ps" -- the whole text.
uint64_t fromPattern(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == 0) return 0;
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + i, n);
  if (ec != std::errc()) return 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  uint64_t mul = 1;
  if (i < s.size()) {
    switch (s[i]) {
      case 'K':
        mul = 1000ull, ++i;
        break;
      case 'M':
        mul = 1000000ull, ++i;
        break;
      case 'G':
        mul = 1000000000ull, ++i;
        break;
      case 'T':
        mul = 1000000000000ull, ++i;
        break;
      default:
        break;
    }
  }
  if (i >= s.size() || (s[i] != 'B' && s[i] != 'b')) return 0;
  bool bits = s[i] == 'b';
  if (s.substr(i + 1) != "ps") return 0;
  uint64_t v;
  if (mulOverflows(n, mul, v)) return 0;
  return bits ? v / 8 : v;
}

}  // namespace

uint64_t StringToBps(std::string_view s) {
  if (s.empty()) return 0;
  // A bare decimal integer (optional sign) is megabits per second. Signed
  // values have no form in the pattern, so a negative one reads as 0.
  std::string_view digits = s;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool bare = !digits.empty();
  for (char c : digits) bare = bare && isDigit(c);
  if (bare) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(s.data() + (s[0] == '+'), s.data() + s.size(), n);
    if (ec == std::errc() && ptr == s.data() + s.size()) {
      if (negative) return 0;
      uint64_t v;
      if (mulOverflows(static_cast<uint64_t>(n), 1000000ull, v)) return 0;
      return v / 8;
    }
    // Beyond 64 bits it is no integer; the pattern needs a unit, so 0.
    return 0;
  }
  return fromPattern(s);
}

}  // namespace zantor::common::utils
