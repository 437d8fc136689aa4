/*
 * Turns a password into a key by chained hashing, and a key and salt into the subkey for one
 * stream direction or datagram.
 */
#include "protocol/shadowsocks/legacykey.h"

#include <cstring>

#include "platform/crypto/hkdf.h"
#include "platform/crypto/keystream.h"

namespace zantor::protocol::shadowsocks::legacykey {

namespace crypto = platform::crypto;

std::vector<uint8_t> Key(std::span<const uint8_t> password, size_t k) {
  std::vector<uint8_t> out;
  std::array<uint8_t, 16> d{};
  while (out.size() < k) {
    // Each round adds 16 bytes: k = 32 takes two digests, and k = 24 takes two and drops the last
    // 8 bytes.
    d = out.empty() ? crypto::Md5({password}) : crypto::Md5({d, password});
    out.insert(out.end(), d.begin(), d.end());
  }
  out.resize(k);
  return out;
}

void Kdf(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<uint8_t> out) {
  static const uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  auto r = crypto::Hkdf(crypto::Hash::Sha1, salt, key, kInfo, out.size());
  // Cannot fail for these lengths (at most 255 * 20 bytes).
  if (r) std::memcpy(out.data(), r->data(), out.size());
  if (r) crypto::Wipe(*r);
}

}  // namespace zantor::protocol::shadowsocks::legacykey
