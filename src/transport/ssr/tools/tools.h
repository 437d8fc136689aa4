// Helpers shared by the ShadowsocksR protocols: the xorshift128+ generator
// whose seeding both peers must reproduce bit for bit.
#pragma once
#include <cstdint>
#include <span>

namespace zantor::transport::ssr::tools {

class XorShift128Plus {
 public:
  uint64_t Next();
  // The first 16 bytes (zero-extended) as two little-endian words.
  void InitFromBin(std::span<const uint8_t> bin);
  // As InitFromBin with bytes 0-1 replaced by the length (16-bit LE), then
  // four outputs discarded.
  void InitFromBinAndLength(std::span<const uint8_t> bin, int length);

  uint64_t s[2] = {0, 0};
};

}  // namespace zantor::transport::ssr::tools
