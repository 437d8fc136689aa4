#include "transport/ssr/tools/tools.h"

#include <algorithm>
#include <array>

namespace zantor::transport::ssr::tools {

namespace {

uint64_t loadLE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::array<uint8_t, 16> block(std::span<const uint8_t> bin) {
  std::array<uint8_t, 16> b{};
  std::copy_n(bin.begin(), std::min<size_t>(bin.size(), 16), b.begin());
  return b;
}

}  // namespace

uint64_t XorShift128Plus::Next() {
  uint64_t x = s[0];
  uint64_t y = s[1];
  s[0] = y;
  x ^= x << 23;
  x ^= y ^ (x >> 17) ^ (y >> 26);
  s[1] = x;
  return x + y;
}

void XorShift128Plus::InitFromBin(std::span<const uint8_t> bin) {
  auto b = block(bin);
  s[0] = loadLE(b.data());
  s[1] = loadLE(b.data() + 8);
}

void XorShift128Plus::InitFromBinAndLength(std::span<const uint8_t> bin, int length) {
  auto b = block(bin);
  b[0] = static_cast<uint8_t>(length);
  b[1] = static_cast<uint8_t>(length >> 8);
  s[0] = loadLE(b.data());
  s[1] = loadLE(b.data() + 8);
  for (int i = 0; i < 4; ++i) Next();
}

}  // namespace zantor::transport::ssr::tools
