// The LEA block cipher (128-bit blocks; 128-, 192- and 256-bit keys).
// Internal to platform/crypto: the Aead rows use it in GCM (gcm.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zantor::platform::crypto::internal {

class Lea {
 public:
  // False unless the key has 16, 24 or 32 bytes.
  bool SetKey(std::span<const uint8_t> key);
  ~Lea();
  // ECB over whole blocks; out may be in.
  void EncryptBlocks(uint8_t* out, const uint8_t* in, size_t blocks) const;

 private:
  int rounds_ = 0;
  uint32_t rk_[32][6] = {};
};

}  // namespace zantor::platform::crypto::internal
