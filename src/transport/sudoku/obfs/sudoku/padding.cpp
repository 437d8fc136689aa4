/*
 * Seeds the padding generator, turns a percentage range into a threshold, and hands out decoded
 * bytes that were held back for a later read.
 */
#include "transport/sudoku/obfs/sudoku/padding.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/crypto/random.h"

namespace zantor::transport::sudoku::obfs::sudoku {

namespace {
uint64_t randomSeed() {
  uint8_t b[8];
  platform::crypto::RandomBytes(b);
  uint64_t s = 0;
  for (uint8_t x : b) s = s << 8 | x;
  return s;
}
}  // namespace

sudokuRand::sudokuRand() : sudokuRand(randomSeed()) {}

uint64_t pickPaddingThreshold(sudokuRand* r, int minPercent, int maxPercent) {
  if (!r) return 0;
  int64_t a = std::max(minPercent, 0);
  // Scaled so that 50 gives 2^31 and 100 gives 2^32.
  uint64_t lo = uint64_t(std::min<int64_t>(a, 100)) * (uint64_t(1) << 31) / 50;
  int64_t b = std::max<int64_t>(maxPercent, a);
  uint64_t hi = uint64_t(std::min<int64_t>(b, 100)) * (uint64_t(1) << 31) / 50;
  if (lo >= hi) return lo;
  // The span is at most 2^32, so the product fits in 64 bits and the result stays below hi.
  return lo + ((uint64_t(r->Uint32()) * (hi - lo)) >> 32);
}

size_t pendingBuffer::Take(uint8_t* out, size_t n) {
  size_t k = std::min(n, data.size() - off);
  std::memcpy(out, data.data() + off, k);
  off += k;
  if (off >= data.size()) {
    data.clear();
    off = 0;
  }
  return k;
}

}  // namespace zantor::transport::sudoku::obfs::sudoku
