#include "adapter/outbound/reality.h"

#include <algorithm>

#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace zantor::adapter::outbound {

runtime::Result<std::shared_ptr<component::tls::RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::shared_ptr<component::tls::RealityConfig>();
  auto cfg = std::make_shared<component::tls::RealityConfig>();
  // Unpadded URL-safe Base64; line breaks are skipped and padding refused.
  auto key = platform::encoding::RawURLBase64.Decode(PublicKey);
  if (!key || key->size() != cfg->PublicKey.size()) return runtime::Error::New("invalid REALITY public key");
  // Every 32-byte string is an X25519 public key, so there is no further
  // refusal to make here.
  std::copy(key->begin(), key->end(), cfg->PublicKey.begin());

  if (ShortID.size() > 17) return runtime::Error::New("invalid REALITY short id");
  if (ShortID.size() % 2 != 0) return runtime::Error::New("invalid REALITY short ID");
  auto id = platform::encoding::HexDecode(ShortID);
  if (!id) return runtime::Error::New("invalid REALITY short ID");
  std::copy(id->begin(), id->end(), cfg->ShortID.begin());
  cfg->SupportX25519MLKEM768 = SupportX25519MLKEM768;
  return cfg;
}

}  // namespace zantor::adapter::outbound
