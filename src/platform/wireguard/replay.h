// The anti-replay filter of one transport session (RFC 6479's bitmap): a
// ring of 2,048 bits, so counters up to 1,984 behind the newest are still
// accepted once each, older ones never.
#pragma once

#include <array>
#include <cstdint>

namespace zantor::platform::wireguard {

class ReplayFilter {
 public:
  static constexpr size_t kBlocks = 32;
  static constexpr uint64_t kWindow = (kBlocks - 1) * 64;

  void Reset() {
    last_ = 0;
    ring_.fill(0);
  }

  // True the first time an acceptable counter is seen (and marks it);
  // false for a counter at or above limit, too old, or seen before.
  bool Validate(uint64_t counter, uint64_t limit) {
    if (counter >= limit) return false;
    uint64_t block = counter >> 6;
    if (counter > last_) {
      uint64_t current = last_ >> 6;
      uint64_t diff = block - current;
      if (diff > kBlocks) diff = kBlocks;
      for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i & (kBlocks - 1)] = 0;
      last_ = counter;
    } else if (last_ - counter > kWindow) {
      return false;
    }
    uint64_t& word = ring_[block & (kBlocks - 1)];
    uint64_t bit = uint64_t(1) << (counter & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kBlocks> ring_{};
};

}  // namespace zantor::platform::wireguard
