// SHAKE128 with incremental output: absorb, then squeeze any number of bytes
// over any number of calls. Our own Keccak-f[1600] because libcrypto 3.0's
// XOF finalises on its one squeeze and cannot hand out a stream in pieces,
// which chunk-length masking needs (two bytes per chunk, for the life of a
// connection).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zantor::platform::crypto {

// The Keccak-f[1600] permutation over 25 lanes (little-endian lanes).
void KeccakF1600(std::array<uint64_t, 25>& state);

class Shake128 {
 public:
  static constexpr size_t Rate = 168;

  // Absorbs more input; only before the first Read.
  void Write(std::span<const uint8_t> p);
  // Squeezes the next out.size() bytes of the output stream.
  void Read(std::span<uint8_t> out);
  // The next two output bytes as a big-endian number.
  uint16_t NextUint16();

 private:
  void absorbByte(uint8_t b, size_t pos);
  void finish();

  std::array<uint64_t, 25> st_{};
  size_t pos_ = 0;  // next byte of the rate to absorb into or squeeze from
  bool squeezing_ = false;
};

}  // namespace zantor::platform::crypto
