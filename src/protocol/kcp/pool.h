// The process-wide pool of 1500-byte packet buffers and the millisecond
// clock every KCP time is taken from.
#pragma once

#include <cstdint>
#include <vector>

namespace zantor::protocol::kcp {

inline constexpr size_t mtuLimit = 1500;

using Bytes = std::vector<uint8_t>;

// A 1500-byte buffer, recycled or new; shorten it to the length needed.
Bytes GetBuffer();
// Takes the buffer back only when its capacity is exactly 1500.
void PutBuffer(Bytes&& b);

// Milliseconds since the library was first used, on the runtime's clock
// (so a test's manual clock drives retransmission and pacing), truncated to
// 32 bits. Times are only compared by signed difference.
uint32_t CurrentMs();

// a - b as a signed 32-bit number: negative when a is before b.
inline int32_t TimeDiff(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b);
}

}  // namespace zantor::protocol::kcp
