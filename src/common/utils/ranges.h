// Unsigned integer ranges and their text grammar: "443", "8000-8100",
// "[9000]", and lists of them joined by "/" or ",".
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::common::utils {

// The identity of the too-many-ranges failure: "intRanges error".
extern const runtime::Error ErrIntRanges;
inline constexpr size_t kMaxIntRanges = 28;

// An inclusive range; start <= end when built by the parsers below.
template <class T>
struct Range {
  static_assert(std::is_unsigned_v<T>);
  T start = 0;
  T end = 0;

  // "5" when start equals end, else "5-9".
  std::string String() const {
    if (start == end) return std::to_string(start);
    return std::to_string(start) + "-" + std::to_string(end);
  }
  friend bool operator==(const Range&, const Range&) = default;
};

template <class T>
struct IntRanges {
  std::vector<utils::Range<T>> ranges;

  // Calls fn for every value of every range, in list order, each range from
  // start up to end; stops as soon as fn returns false.
  template <class F>
  void Range(F&& fn) const {
    for (const auto& r : ranges) {
      for (T v = r.start;; ++v) {
        if (!fn(v)) return;
        if (v == r.end) break;  // checked before ++, so the top value never wraps
      }
    }
  }

  // "*" for no ranges, else the ranges' texts joined by "/".
  std::string String() const {
    if (ranges.empty()) return "*";
    std::string s;
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (i > 0) s.push_back('/');
      s += ranges[i].String();
    }
    return s;
  }
};

namespace detail {
// One range of values up to max, or "invalid range: <trimmed text>".
runtime::Result<Range<uint64_t>> newIntRange(std::string_view s, uint64_t max);
}  // namespace detail

// One range of 64-bit values; blank text is 0-0.
runtime::Result<Range<uint64_t>> NewUnsignedRange(std::string_view s);
// A list of 16-bit ranges; blank text or "*" is the empty list. Values above
// 65535 are refused as invalid ranges rather than cut to 16 bits.
runtime::Result<IntRanges<uint16_t>> NewUnsignedRanges(std::string_view s);

}  // namespace zantor::common::utils
