// Test helpers of the version 4 record layer: a random source whose first
// draws are fixed (the salt, then the padding-length byte) and the
// records of a direction parsed back by hand.
#pragma once

#include <functional>
#include <random>

#include "protocol/snell/snellv4/record.h"

namespace zantor::protocol::snell::snellv4::v4test {

// The salt (16 bytes of 0x11), a padding length of 256 + padByte, then
// reproducible bytes.
inline RandomSource FixedRandom(uint8_t padByte, uint32_t seed = 1) {
  auto state = std::make_shared<std::pair<size_t, std::mt19937>>(0, std::mt19937(seed));
  return [state, padByte](std::span<uint8_t> b) -> Error {
    for (auto& x : b) {
      size_t i = state->first++;
      x = i < 16 ? 0x11 : i == 16 ? padByte : uint8_t(state->second());
    }
    return {};
  };
}

struct Record {
  size_t padding = 0;
  size_t payload = 0;
  size_t wire = 0;  // bytes on the wire, salt excluded
};

// Splits one direction's wire bytes into records, opening only the
// headers (each record's sealed payload is skipped by its length).
inline std::vector<Record> Records(ByteView psk, ByteView wire) {
  std::vector<Record> out;
  if (wire.size() < kSaltSize) return out;
  auto a = DirectionAEAD(psk, wire.first(kSaltSize));
  uint8_t nonce[12] = {};
  size_t off = kSaltSize;
  while (off + kSealedHeaderSize <= wire.size()) {
    uint8_t h[kHeaderSize];
    if (a->Open(h, nonce, wire.subspan(off, kSealedHeaderSize), {})) break;
    IncrementNonce(nonce);
    Record r{size_t(h[3]) << 8 | h[4], size_t(h[5]) << 8 | h[6], 0};
    r.wire = kSealedHeaderSize + (r.payload ? r.padding + r.payload + kTagSize : 0);
    if (r.payload) IncrementNonce(nonce);
    off += r.wire;
    out.push_back(r);
  }
  return out;
}

}  // namespace zantor::protocol::snell::snellv4::v4test
