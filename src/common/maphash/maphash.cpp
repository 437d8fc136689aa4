#include "common/maphash/maphash.h"

#include <random>

#include "platform/net/addr.h"

namespace zantor::common::maphash {

uint64_t MakeSeed() {
  // One generator per thread, seeded once from the OS: tables are built
  // rarely, but several threads may build them at once.
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  uint64_t s;
  do {
    s = gen();
  } while (s == 0);
  return s;
}

uint64_t Comparable(uint64_t seed, const platform::net::AddrPort& key) {
  // [length][address bytes][port, big endian]: the length byte keeps an
  // IPv4 address apart from an IPv6 one that begins with the same bytes.
  unsigned char buf[1 + 16 + 2];
  auto ip = key.ip.Bytes();
  size_t n = 0;
  buf[n++] = static_cast<unsigned char>(ip.size());
  for (uint8_t b : ip) buf[n++] = b;
  buf[n++] = static_cast<unsigned char>(key.port >> 8);
  buf[n++] = static_cast<unsigned char>(key.port);
  return HashBytes(seed, buf, n);
}

}  // namespace zantor::common::maphash
