// The legacy Shadowsocks keys: the password key (EVP_BytesToKey with MD5,
// one pass, no salt) and the per-salt subkey (HKDF-SHA1, info "ss-subkey").
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zantor::protocol::shadowsocks::legacykey {

// The first k bytes of MD5(p) || MD5(MD5(p) || p) || ...
std::vector<uint8_t> Key(std::span<const uint8_t> password, size_t k);

// Fills out (at most 48 bytes here, far below HKDF-SHA1's limit) with the
// subkey of key and salt.
void Kdf(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<uint8_t> out);

}  // namespace zantor::protocol::shadowsocks::legacykey
