/*
 * Fills buffers with random bytes and rewrites a byte range as printable ASCII in two passes. The
 * first keeps or masks what it can and counts the rest. The second draws random characters until
 * that count reaches zero.
 */
#include "protocol/mieru/common/printable.h"

#include <openssl/rand.h>

#include <algorithm>

#include "protocol/mieru/common/panic.h"

namespace zantor::protocol::mieru::common {

namespace {

bool isPrintable(uint8_t c) {
  return c >= 32 && c <= 126;
}

}  // namespace

void CryptoRandFill(std::span<uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    // RAND_bytes takes an int count; fill in pieces it accepts.
    size_t n = std::min<size_t>(p.size() - done, 1 << 20);
    // A failed call leaves done as it was, so the same piece is tried again.
    if (RAND_bytes(p.data() + done, static_cast<int>(n)) == 1) done += n;
  }
}

void ToPrintableChar(std::span<uint8_t> b, size_t begin, size_t end) {
  if (begin > end) Panic("begin index > end index");
  if (end > b.size()) Panic("index out of range");
  size_t bad = 0;
  for (size_t i = begin; i < end; i++) {
    if (isPrintable(b[i])) continue;
    if (b[i] >= 128 && isPrintable(b[i] & 0x7f)) {
      b[i] &= 0x7f;
    } else {
      bad++;
    }
  }
  // From here on, bad equals the number of unprintable bytes between next and end, so the search
  // for one needs no bounds check.
  size_t next = begin;
  while (bad > 0) {
    size_t take = std::min<size_t>(bad, 128);
    uint8_t rnd[256];
    CryptoRandFill(std::span(rnd, 2 * take));
    for (size_t j = 0; j < take && bad > 0; j++) {
      unsigned v = (unsigned(rnd[2 * j]) << 8) | rnd[2 * j + 1];
      // 65455 = 95 * 689: the numbers below it are uniform modulo 95.
      if (v >= 65455) continue;
      while (isPrintable(b[next])) next++;
      b[next] = static_cast<uint8_t>(32 + v % 95);
      next++;
      bad--;
    }
  }
}

}  // namespace zantor::protocol::mieru::common
