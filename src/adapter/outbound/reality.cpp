#include "adapter/outbound/reality.h"

#include <optional>
#include <vector>

namespace zantor::adapter::outbound {

namespace {

int base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// URL-safe Base64 without padding; line breaks are skipped, as the usual
// decoders of this form do, and a padding character is refused.
std::optional<std::vector<uint8_t>> decodeRawURLBase64(std::string_view s) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  size_t count = 0;
  for (char c : s) {
    if (c == '\r' || c == '\n') continue;
    int v = base64URLValue(c);
    if (v < 0) return std::nullopt;
    ++count;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (count % 4 == 1) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

runtime::Result<std::shared_ptr<component::tls::RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::shared_ptr<component::tls::RealityConfig>();
  auto cfg = std::make_shared<component::tls::RealityConfig>();
  auto key = decodeRawURLBase64(PublicKey);
  if (!key || key->size() != cfg->PublicKey.size()) return runtime::Error::New("invalid REALITY public key");
  // Every 32-byte string is an X25519 public key, so there is no further
  // refusal to make here.
  std::copy(key->begin(), key->end(), cfg->PublicKey.begin());

  if (ShortID.size() > 17) return runtime::Error::New("invalid REALITY short id");
  if (ShortID.size() % 2 != 0) return runtime::Error::New("invalid REALITY short ID");
  for (size_t i = 0; i < ShortID.size(); i += 2) {
    int hi = hexValue(ShortID[i]), lo = hexValue(ShortID[i + 1]);
    if (hi < 0 || lo < 0) return runtime::Error::New("invalid REALITY short ID");
    cfg->ShortID[i / 2] = uint8_t(hi << 4 | lo);
  }
  cfg->SupportX25519MLKEM768 = SupportX25519MLKEM768;
  return cfg;
}

}  // namespace zantor::adapter::outbound
