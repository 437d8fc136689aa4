/*
 * XORs a websocket payload in place with a repeating four-byte key, and derives the handshake's
 * accept value from a client key. Masking works down from 128-byte blocks to single bytes. Only
 * that last byte loop rotates the key, so the returned key lines up with the byte that follows the
 * payload.
 */
#include "common/net/websocket.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/encoding/base64.h"

namespace zantor::common::net {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the 64-bit masking relies on little-endian loads matching the header's key order");

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

inline void xorWords(uint8_t* p, size_t words, uint64_t key64) {
  for (size_t i = 0; i < words; ++i) {
    uint64_t v;
    std::memcpy(&v, p + 8 * i, 8);
    v ^= key64;
    std::memcpy(p + 8 * i, &v, 8);
  }
}

}  // namespace

uint32_t MaskWebSocket(uint32_t key, std::span<uint8_t> payload) {
  uint8_t* b = payload.data();
  size_t n = payload.size();
  if (n >= 8) {
    const uint64_t key64 = uint64_t{key} << 32 | key;
    // Whole blocks keep the mask phase: every block is a multiple of 4.
    while (n >= 128) {
      xorWords(b, 16, key64);
      b += 128;
      n -= 128;
    }
    // Fewer than 128 bytes remain, so each size fits at most once: 127 takes 64, 32, 16 and 8,
    // leaving 7.
    for (size_t block : {64, 32, 16, 8}) {
      if (n >= block) {
        xorWords(b, block / 8, key64);
        b += block;
        n -= block;
      }
    }
  }
  while (n >= 4) {
    uint32_t v;
    std::memcpy(&v, b, 4);
    v ^= key;
    std::memcpy(b, &v, 4);
    b += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++b) {
    *b ^= static_cast<uint8_t>(key);
    key = std::rotr(key, 8);
  }
  return key;
}

std::string GetWebSocketSecAccept(std::string_view key) {
  std::array<uint8_t, 60> area{};
  std::memcpy(area.data(), key.data(), std::min<size_t>(key.size(), 24));
  // The GUID's 36 characters fill the area exactly after the 24 key bytes.
  std::memcpy(area.data() + 24, kGUID.data(), kGUID.size());
  std::array<uint8_t, SHA_DIGEST_LENGTH> digest;
  SHA1(area.data(), area.size(), digest.data());
  return platform::encoding::StdBase64.Encode(digest);
}

}  // namespace zantor::common::net
