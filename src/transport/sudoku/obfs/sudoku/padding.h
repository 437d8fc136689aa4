// The per-stream padding generator (xorshift64*) and the padding rate of a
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
  uint64_t next() {
    uint64_t x = state_;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    state_ = x;
    return x * 0x2545F4914F6CDD1Dull;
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
