// The generator behind the Sudoku table shuffle: an additive lagged
// Fibonacci generator (607 words, tap 273) seeded through the 48271
// multiplicative generator. Both peers derive the byte-to-grid assignment
// from its draws, so every draw here must match theirs bit for bit; the
// seeding table is the published one (lagged_fibonacci_table.inc).
#pragma once

#include <array>
#include <cstdint>

namespace zantor::transport::sudoku::obfs::sudoku {

class LaggedFibonacci {
 public:
  explicit LaggedFibonacci(int64_t seed) { Seed(seed); }

  void Seed(int64_t seed);
  // The raw 64-bit value of the next step.
  uint64_t Uint64();
  // The next value with the sign bit cleared.
  int64_t Int63() { return int64_t(Uint64() & kMask63); }
  uint32_t Uint32() { return uint32_t(Int63() >> 31); }
  // Uniform in [0, n) for 0 < n <= 2^31 - 1: the 32-bit multiply with
  // rejection of the uneven low part.
  int32_t Int31n(int32_t n);
  // Uniform in [0, n) for n > 0 (rejection on 63-bit draws).
  int64_t Int63n(int64_t n);

 private:
  static constexpr int kLen = 607;
  static constexpr int kTap = 273;
  static constexpr uint64_t kMask63 = (uint64_t(1) << 63) - 1;

  int tap_ = 0;
  int feed_ = 0;
  std::array<int64_t, kLen> vec_{};
};

}  // namespace zantor::transport::sudoku::obfs::sudoku
