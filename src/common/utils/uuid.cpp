/*
 * Converts between UUID text and 16 raw bytes, and builds new ids from random bytes or a SHA-1
 * digest. Parsing picks the wrapper by length, strips it and leaves the digits to one shared
 * routine. Mapping tries the parser first and hashes the text only when that fails, so equal texts
 * give equal ids.
 */
#include "common/utils/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace zantor::common::utils {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, or 36 characters with hyphens at 8, 13, 18 and 23.
std::optional<UUID> parsePlain(std::string_view s) {
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  } else if (s.size() != 32) {
    return std::nullopt;
  }
  UUID u;
  size_t out = 0;
  for (size_t i = 0; i < s.size();) {
    if (s.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      ++i;
      continue;
    }
    // Reading i + 1 stays in bounds: the length is 32 or 36 and each hyphen-separated group has an
    // even number of digits, so pairs never straddle a hyphen. A stray hyphen gives -1 and is
    // rejected.
    int hi = hexValue(s[i]);
    int lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[out++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

}  // namespace

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where
    // parsePlain expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 0x0f]);
  }
  return s;
}

runtime::Result<UUID> NewUUIDV4() {
  static const runtime::Error errRandom = runtime::Error::New("random source failed");
  UUID u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) return errRandom;
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;
  // Forces the top two bits to 10, so 0xff becomes 0xbf.
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // SHA-1 over memory cannot fail short of the process running out of it;
  // the digest stays zero then rather than undefined.
  std::fill(std::begin(digest), std::end(digest), 0);
  if (ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
        EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size()) == 1 &&
        EVP_DigestUpdate(ctx, name.data(), name.size()) == 1) {
      EVP_DigestFinal_ex(ctx, digest, &len);
    }
    EVP_MD_CTX_free(ctx);
  }
  UUID u;
  // SHA-1 yields 20 bytes; only the first 16 are kept.
  std::copy_n(digest, u.bytes.size(), u.bytes.begin());
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x50;
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

std::optional<UUID> ParseUUID(std::string_view text) {
  switch (text.size()) {
    case 32:
    case 36:
      return parsePlain(text);
    case 34:
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parsePlain(text.substr(1, text.size() - 2));
    case 41:
    case 45:
      // 9 prefix characters plus 32 or 36 give 41 or 45. The prefix match is case-sensitive.
      if (!text.starts_with("urn:uuid:")) return std::nullopt;
      return parsePlain(text.substr(9));
    default:
      return std::nullopt;
  }
}

UUID UUIDMap(std::string_view text) {
  if (auto u = ParseUUID(text)) return *u;
  return NewUUIDV5(kNilUUID, text);
}

}  // namespace zantor::common::utils
