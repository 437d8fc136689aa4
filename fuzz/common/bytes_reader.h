// A reader over the fuzz input: hands out the bytes in full reads, then end
// of stream. `pos` says how far the code under test has read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/io.h"

namespace fuzzing {

struct BytesReader : zantor::runtime::Reader {
  const uint8_t* d;
  size_t n, pos = 0;
  BytesReader(const uint8_t* data, size_t size) : d(data), n(size) {}
  zantor::runtime::IoResult Read(std::span<uint8_t> p) override {
    if (pos == n) return {0, zantor::runtime::ErrEOF};
    size_t k = std::min(p.size(), n - pos);
    std::copy_n(d + pos, k, p.begin());
    pos += k;
    return {k, {}};
  }
};

}  // namespace fuzzing
