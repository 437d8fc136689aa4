// Seeded hashing for the engine's hash tables: a per-table random seed and a
// well-mixed 64-bit hash of a key's value under that seed.
//
// The seed keeps the bucket layout of one table unpredictable from outside
// (keys often come from the network: connection ids, addresses), and lets
// two tables spread the same keys differently. The byte hash is written here
// because the standard library's std::hash takes no seed. It folds 16 bytes
// per step through a 64x64->128-bit multiply whose halves are XORed together,
// with the seed in both operands, so no chosen input can cancel the seed out.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace zantor::platform::net {
struct AddrPort;
}

namespace zantor::common::maphash {

// A non-zero 64-bit seed from the process's fast random source.
uint64_t MakeSeed();

namespace detail {

inline uint64_t Mix(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t Read64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t Read32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline constexpr uint64_t kP0 = 0xa0761d6478bd642fULL;
inline constexpr uint64_t kP1 = 0xe7037ed1a0b428dbULL;
inline constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ULL;
inline constexpr uint64_t kP3 = 0x589965cc75374cc3ULL;

}  // namespace detail

// The seeded hash of a byte string.
inline uint64_t HashBytes(uint64_t seed, const void* data, size_t n) {
  using namespace detail;
  const auto* p = static_cast<const unsigned char*>(data);
  const uint64_t s = seed ^ Mix(seed ^ kP0, kP1);
  uint64_t h = s ^ (static_cast<uint64_t>(n) * kP2);
  size_t left = n;
  while (left > 16) {
    h = Mix(Read64(p) ^ kP1 ^ h, Read64(p + 8) ^ kP3 ^ s);
    p += 16;
    left -= 16;
  }
  uint64_t a = 0, b = 0;
  if (left >= 8) {
    a = Read64(p);
    b = Read64(p + left - 8);
  } else if (left >= 4) {
    a = Read32(p);
    b = Read32(p + left - 4);
  } else if (left > 0) {
    a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[left >> 1]) << 8) | p[left - 1];
  }
  return Mix(Mix(a ^ kP1 ^ h, b ^ kP3 ^ s) ^ kP2, static_cast<uint64_t>(left) ^ kP0 ^ h);
}

// Comparable: the seeded hash of a key's value. Equal keys give equal hashes
// under one seed. Text hashes its bytes.
inline uint64_t Comparable(uint64_t seed, std::string_view key) {
  return HashBytes(seed, key.data(), key.size());
}

// An address-and-port key hashes its address family, address bytes and port.
uint64_t Comparable(uint64_t seed, const platform::net::AddrPort& key);

}  // namespace zantor::common::maphash
