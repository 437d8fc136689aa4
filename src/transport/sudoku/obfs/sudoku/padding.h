// The per-stream padding generator and the padding rate of a
// stream. Padding only has to look random, not match the peer's draws, so
// this generator is fast rather than shared with the table shuffle.
#pragma once

#include <cstdint>
#include <vector>

namespace zantor::transport::sudoku::obfs::sudoku {

class sudokuRand {
 public:
  // Seeded from the system's random source.
  sudokuRand();
  explicit sudokuRand(uint64_t seed) : state_(seed ? seed : kZeroSeed) {}

  uint64_t Uint64() {
    haveCached_ = false;
    return next();
  }
  // One output serves two draws, high half first.
  uint32_t Uint32() {
    if (haveCached_) {
      haveCached_ = false;
      return cached_;
    }
    uint64_t v = next();
    cached_ = uint32_t(v);
    haveCached_ = true;
    return uint32_t(v >> 32);
  }
  // [0, n) by multiply and shift; n below 2 gives 0 and draws nothing.
  int Intn(int n) {
    if (n < 2) return 0;
    return fastIntnFromUint32(n, Uint32());
  }
  static int fastIntnFromUint32(int n, uint32_t v) { return int((uint64_t(v) * uint64_t(n)) >> 32); }

 private:
  static constexpr uint64_t kZeroSeed = 0x9E3779B97F4A7C15ull;
  // A counter stepped by an odd constant, each value mixed by one wide
  // multiply: the steps do not wait on the mixing, so the several draws the
  // encoder makes per byte run side by side instead of one after another
  // as they would through a shift-register state.
  uint64_t next() {
    state_ += 0xA0761D6478BD642Full;
    const unsigned __int128 m = (unsigned __int128)state_ * (state_ ^ 0xE7037ED1A0B428DBull);
    return uint64_t(m >> 64) ^ uint64_t(m);
  }
  uint64_t state_;
  uint32_t cached_ = 0;
  bool haveCached_ = false;
};

// The padding probability on a 2^32 scale (2^32 = always), drawn once per
// stream between the two percentages.
uint64_t pickPaddingThreshold(sudokuRand* r, int minPercent, int maxPercent);

// Decoded bytes that did not fit the caller's buffer.
struct pendingBuffer {
  std::vector<uint8_t> data;
  size_t off = 0;

  pendingBuffer() { data.reserve(4096); }
  bool Empty() const { return off >= data.size(); }
  size_t Take(uint8_t* out, size_t n);
  void Append(uint8_t b) {
    if (off != 0 && data.size() == data.capacity()) {
      data.erase(data.begin(), data.begin() + ptrdiff_t(off));
      off = 0;
    }
    data.push_back(b);
  }
};

}  // namespace zantor::transport::sudoku::obfs::sudoku
