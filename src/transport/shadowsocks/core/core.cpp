/*
 * Turns a cipher name and a key or password into an object that wraps stream and packet
 * connections. The name is normalised and looked up in two tables, AEAD first; the matching row
 * sets the key length and supplies the function that builds the inner cipher. Nothing is encrypted
 * here: the inner cipher is handed to the connection wrappers.
 */
#include "transport/shadowsocks/core/core.h"

#include <algorithm>

#include "protocol/shadowsocks/legacykey.h"

namespace zantor::transport::shadowsocks::core {

namespace net = platform::net;

const Error ErrCipherNotSupported = Error::New("cipher not supported");

namespace {

// One row type serves both tables; C is the pointer type of the cipher family. Several rows share
// one make function, so there only the length of the key passed in tells AES-128 from AES-256.
// keySize is in bytes.
template <class C>
struct Row {
  std::string_view name;
  size_t keySize;
  Result<C> (*make)(ByteView);
};

// Filled at start, read only afterwards.
const Row<shadowaead::CipherPtr> kAead[] = {
    {"AEAD_AES_128_GCM", 16, shadowaead::AESGCM},
    {"AEAD_AES_192_GCM", 24, shadowaead::AESGCM},
    {"AEAD_AES_256_GCM", 32, shadowaead::AESGCM},
    {"AEAD_CHACHA20_POLY1305", 32, shadowaead::Chacha20Poly1305},
    {"AEAD_XCHACHA20_POLY1305", 32, shadowaead::XChacha20Poly1305},
    {"AEAD_CHACHA8_POLY1305", 32, shadowaead::Chacha8Poly1305},
    {"AEAD_XCHACHA8_POLY1305", 32, shadowaead::XChacha8Poly1305},
    {"AEAD_AES_128_CCM", 16, shadowaead::AESCCM},
    {"AEAD_AES_192_CCM", 24, shadowaead::AESCCM},
    {"AEAD_AES_256_CCM", 32, shadowaead::AESCCM},
};

// Each right-hand name must match a kAead row exactly, or the alias ends in ErrCipherNotSupported.
const std::pair<std::string_view, std::string_view> kAliases[] = {
    {"AES-128-GCM", "AEAD_AES_128_GCM"},
    {"AES-192-GCM", "AEAD_AES_192_GCM"},
    {"AES-256-GCM", "AEAD_AES_256_GCM"},
    {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
    {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
    {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
    {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
    {"AES-128-CCM", "AEAD_AES_128_CCM"},
    {"AES-192-CCM", "AEAD_AES_192_CCM"},
    {"AES-256-CCM", "AEAD_AES_256_CCM"},
};

// These names have no aliases and are compared whole, so "CHACHA20" cannot catch "CHACHA20-IETF".
const Row<shadowstream::CipherPtr> kStream[] = {
    {"RC4-MD5", 16, shadowstream::RC4MD5},
    {"AES-128-CTR", 16, shadowstream::AESCTR},
    {"AES-192-CTR", 24, shadowstream::AESCTR},
    {"AES-256-CTR", 32, shadowstream::AESCTR},
    {"AES-128-CFB", 16, shadowstream::AESCFB},
    {"AES-192-CFB", 24, shadowstream::AESCFB},
    {"AES-256-CFB", 32, shadowstream::AESCFB},
    {"CHACHA20", 32, shadowstream::ChaCha20},
    {"CHACHA20-IETF", 32, shadowstream::Chacha20IETF},
    {"XCHACHA20", 32, shadowstream::Xchacha20},
};

// A given key wins and the password is then ignored. It is neither cut nor padded: a 16-byte key
// for a 32-byte cipher is an error. Only an empty key leads to derivation from the password, which
// yields k bytes.
Result<Bytes> keyFor(ByteView key, std::string_view password, size_t k) {
  if (key.empty()) return Kdf(password, k);
  if (key.size() != k) return shadowaead::KeySizeError(k);
  return Bytes(key.begin(), key.end());
}

}  // namespace

// Each call builds a new wrapper that takes over pc, so one picked cipher can serve many
// connections.
net::PacketConnPtr AeadCipher::PacketConn(net::PacketConnPtr pc) const {
  return std::make_shared<shadowaead::PacketConn>(std::move(pc), Inner);
}
net::ConnPtr AeadCipher::StreamConn(net::ConnPtr c) const {
  return std::make_shared<shadowaead::Conn>(std::move(c), Inner);
}
net::PacketConnPtr StreamCipher::PacketConn(net::PacketConnPtr pc) const {
  return std::make_shared<shadowstream::PacketConn>(std::move(pc), Inner);
}
net::ConnPtr StreamCipher::StreamConn(net::ConnPtr c) const {
  return std::make_shared<shadowstream::Conn>(std::move(c), Inner);
}

Bytes Kdf(std::string_view password, size_t keyLen) {
  return protocol::shadowsocks::legacykey::Key(runtime::AsBytes(password), keyLen);
}

Result<CipherPtr> PickCipher(std::string_view name, ByteView key, std::string_view password) {
  // The table names are ASCII, so ASCII upper-casing is the whole mapping
  // that can make a name match.
  std::string upper(name);
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Returns before any key handling, so neither key nor password is checked for this name.
  if (upper == "DUMMY") return CipherPtr(std::make_shared<DummyCipher>());
  // No break is needed: a replaced name starts with "AEAD_" and equals no alias. For example,
  // "aes-128-gcm" becomes "AES-128-GCM", then "AEAD_AES_128_GCM", whose row asks for 16 bytes.
  for (const auto& [alias, table] : kAliases)
    if (upper == alias) upper = table;
  for (const auto& r : kAead) {
    if (upper != r.name) continue;
    // The key must have the row's length before make sees it, so a wrong size is reported as a key
    // error.
    auto k = keyFor(key, password, r.keySize);
    if (!k) return k.error();
    auto c = r.make(*k);
    if (!c) return c.error();
    return CipherPtr(std::make_shared<AeadCipher>(*c, *k));
  }
  // Reached only when no AEAD row matched, since a match above returns either a cipher or an
  // error.
  for (const auto& r : kStream) {
    if (upper != r.name) continue;
    auto k = keyFor(key, password, r.keySize);
    if (!k) return k.error();
    auto c = r.make(*k);
    if (!c) return c.error();
    return CipherPtr(std::make_shared<StreamCipher>(*c, *k));
  }
  return ErrCipherNotSupported;
}

}  // namespace zantor::transport::shadowsocks::core
