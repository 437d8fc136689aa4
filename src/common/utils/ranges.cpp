/*
 * Parses the range texts into inclusive ranges. The list parser trims the text, turns commas into
 * slashes, splits it and hands each piece to newIntRange, which the single-range parser also uses
 * with a 64-bit limit. The first bad piece ends the parse with its error, and no partial list is
 * returned.
 */
#include "common/utils/ranges.h"
#include "runtime/errorf.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace zantor::common::utils {

const runtime::Error ErrIntRanges = runtime::Error::New("intRanges error");

namespace {

bool isRangeSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isRangeSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isRangeSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Strips "[", " " and "]" from both ends.
std::string_view trimBrackets(std::string_view s) {
  auto cut = [](char c) { return c == '[' || c == ' ' || c == ']'; };
  while (!s.empty() && cut(s.front())) s.remove_prefix(1);
  while (!s.empty() && cut(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned decimal: digits only, no sign, within max.
bool parseUnsigned(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first character that is no digit, so the end pointer must be checked
  // to refuse "5x". out may already be written when this returns false.
  return ec == std::errc() && ptr == s.data() + s.size() && out <= max;
}

}  // namespace

namespace detail {

runtime::Result<Range<uint64_t>> newIntRange(std::string_view s, uint64_t max) {
  s = trimSpace(s);
  if (s.empty()) return Range<uint64_t>{};
  auto invalid = [&] { return runtime::Errorf("invalid range: {}", s); };
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t dash = s.find('-', from);
    // Brackets are stripped after the split, so "[1 - 2]" becomes "[1 " and " 2]", then 1 and 2.
    parts.push_back(trimBrackets(s.substr(from, dash == std::string_view::npos ? dash : dash - from)));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  if (parts.size() > 2) return invalid();
  uint64_t a = 0, b = 0;
  // "-5" splits into an empty part and "5", and the empty part is refused here, so a sign never
  // passes as a number.
  if (!parseUnsigned(parts[0], max, a)) return invalid();
  if (parts.size() == 1) return Range<uint64_t>{a, a};
  if (!parseUnsigned(parts[1], max, b)) return invalid();
  // Reversed bounds are swapped, so "20-10" is 10-20.
  return Range<uint64_t>{std::min(a, b), std::max(a, b)};
}

}  // namespace detail

runtime::Result<Range<uint64_t>> NewUnsignedRange(std::string_view s) {
  return detail::newIntRange(s, UINT64_MAX);
}

runtime::Result<IntRanges<uint16_t>> NewUnsignedRanges(std::string_view s) {
  IntRanges<uint16_t> out;
  s = trimSpace(s);
  if (s.empty() || s == "*") return out;
  // The pieces are views into this copy, so it must outlive them and stay unchanged once split.
  std::string text(s);
  std::replace(text.begin(), text.end(), ',', '/');
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  for (;;) {
    size_t slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Counts pieces before empty ones are skipped, so 28 ranges with a trailing comma make 29 and
  // fail.
  if (pieces.size() > kMaxIntRanges) {
    return runtime::Error::WithCause(fmt::format("{}, too many ranges to use, maximum support {} ranges",
                                                 ErrIntRanges.Text(), kMaxIntRanges),
                                     ErrIntRanges);
  }
  for (std::string_view piece : pieces) {
    // Only a truly empty piece is skipped; a blank one reaches newIntRange and becomes 0-0.
    if (piece.empty()) continue;
    auto r = detail::newIntRange(piece, UINT16_MAX);
    if (!r.ok()) return r.error();
    out.ranges.push_back({static_cast<uint16_t>(r->start), static_cast<uint16_t>(r->end)});
  }
  return out;
}

}  // namespace zantor::common::utils
