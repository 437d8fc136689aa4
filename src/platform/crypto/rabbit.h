// The Rabbit stream cipher (RFC 4503): 128-bit key, optional 64-bit IV.
// Internal to platform/crypto: the rabbit128-poly1305 row uses it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zantor::platform::crypto::internal {

class Rabbit {
 public:
  // iv may be null (the key-only stream of RFC 4503 section 2.4).
  Rabbit(const uint8_t key[16], const uint8_t* iv8);
  ~Rabbit();
  // dst = src XOR keystream; dst may be src.
  void XorKeyStream(uint8_t* dst, const uint8_t* src, size_t n);

 private:
  void next();
  void extract();
  uint32_t x_[8], c_[8], carry_ = 0;
  uint8_t block_[16];
  size_t used_ = 16;
};

}  // namespace zantor::platform::crypto::internal
