// Helpers shared by the ShadowsocksR protocols and obfuscations: hashes,
// checksums, random bytes and the xorshift128+ generator whose seeding both
// peers must reproduce bit for bit.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/result.h"

namespace zantor::transport::ssr::tools {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

std::array<uint8_t, 16> HmacMD5(ByteView key, ByteView data);
std::array<uint8_t, 20> HmacSHA1(ByteView key, ByteView data);
std::array<uint8_t, 16> MD5Sum(ByteView data);
std::array<uint8_t, 20> SHA1Sum(ByteView data);
uint32_t Crc32(ByteView data);
uint32_t Adler32(ByteView data);
// Appends n bytes from the cryptographic random source.
void AppendRandBytes(Bytes& b, size_t n);
// A uniform integer below n (n > 0) from a fast generator, for lengths and
// positions; 0 when n is 0.
uint64_t RandIntn(uint64_t n);
uint64_t RandUint64();
// Tests fix the lengths and positions to check exact layouts; null
// restores the generator.
using IntnFunc = uint64_t (*)(uint64_t);
void SetRandIntnForTest(IntnFunc f);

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
