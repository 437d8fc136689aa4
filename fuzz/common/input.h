// The fuzz input read as a script: one byte at a time for choices, or a run
// of bytes for payloads. Past its end every read is zero or empty, so a
// target's loop ends on its own condition, not on a check at each step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzzing {

struct Input {
  std::span<const uint8_t> d;
  uint8_t U8() {
    if (d.empty()) return 0;
    uint8_t v = d[0];
    d = d.subspan(1);
    return v;
  }
  std::span<const uint8_t> Take(size_t n) {
    n = std::min(n, d.size());
    auto v = d.first(n);
    d = d.subspan(n);
    return v;
  }
};

}  // namespace fuzzing
