/*
 * Seeds and steps the generator and shapes its output into ranges. Uint64 adds two words of the
 * 607-word ring and writes the sum back, so a result depends on how many draws came before it,
 * including those a ranged draw rejects.
 */
#include "transport/sudoku/obfs/sudoku/rng.h"

namespace zantor::transport::sudoku::obfs::sudoku {

namespace {

constexpr int64_t kCooked[607] = {
#include "transport/sudoku/obfs/sudoku/lagged_fibonacci_table.inc"
};

constexpr int32_t kInt32Max = 2147483647;

// x * 48271 mod (2^31 - 1) without overflow (Schrage's method).
int32_t seedStep(int32_t x) {
  // Q = M / A and R = M % A for M = 2^31 - 1, which keeps both products below under 2^31.
  constexpr int32_t A = 48271, Q = 44488, R = 3399;
  int32_t hi = x / Q;
  int32_t lo = x % Q;
  x = A * lo - R * hi;
  if (x < 0) x += kInt32Max;
  return x;
}

}  // namespace

void LaggedFibonacci::Seed(int64_t seed) {
  tap_ = 0;
  feed_ = kLen - kTap;
  seed %= kInt32Max;
  if (seed < 0) seed += kInt32Max;
  // Zero would stay zero through each seedStep.
  if (seed == 0) seed = 89482311;
  int32_t x = int32_t(seed);
  // The first twenty steps are thrown away; each word then takes three.
  for (int i = -20; i < kLen; i++) {
    x = seedStep(x);
    if (i >= 0) {
      uint64_t u = uint64_t(int64_t(x)) << 40;
      x = seedStep(x);
      u ^= uint64_t(int64_t(x)) << 20;
      x = seedStep(x);
      u ^= uint64_t(int64_t(x));
      u ^= uint64_t(kCooked[i]);
      vec_[i] = int64_t(u);
    }
  }
}

uint64_t LaggedFibonacci::Uint64() {
  if (--tap_ < 0) tap_ += kLen;
  if (--feed_ < 0) feed_ += kLen;
  uint64_t v = uint64_t(vec_[feed_]) + uint64_t(vec_[tap_]);
  vec_[feed_] = int64_t(v);
  return v;
}

int32_t LaggedFibonacci::Int31n(int32_t n) {
  uint32_t v = Uint32();
  uint64_t prod = uint64_t(v) * uint64_t(n);
  uint32_t low = uint32_t(prod);
  if (low < uint32_t(n)) {
    // This is 2^32 % n; for n = 3 it is 1, so only low = 0 is redrawn.
    uint32_t thresh = uint32_t(-n) % uint32_t(n);
    while (low < thresh) {
      v = Uint32();
      prod = uint64_t(v) * uint64_t(n);
      low = uint32_t(prod);
    }
  }
  return int32_t(prod >> 32);
}

int64_t LaggedFibonacci::Int63n(int64_t n) {
  if (n <= kInt32Max) return Int31n(int32_t(n));
  int64_t max = int64_t((uint64_t(1) << 63) - 1 - ((uint64_t(1) << 63) % uint64_t(n)));
  int64_t v = Int63();
  while (v > max) v = Int63();
  return v % n;
}

}  // namespace zantor::transport::sudoku::obfs::sudoku
