// Helpers the stream and packet halves share.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/error.h"

namespace zantor::protocol::shadowsocks::shadowaead_2022::internal {

// From the cryptographic random source.
runtime::Error RandomBytes(std::span<uint8_t> b);
// A uniform whole number in [lo, hi] from the fast general-purpose generator
// (lengths only, never key material).
size_t Uniform(size_t lo, size_t hi);
// ErrBadTimestamp with the detail when ts is more than the allowed seconds
// away from now.
runtime::Error CheckTimestamp(uint64_t ts, int64_t now);

inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}
inline uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

}  // namespace zantor::protocol::shadowsocks::shadowaead_2022::internal
