// The chained tags of the disguised records: a running HMAC-SHA1, fed in
// pieces and read (Sum) without ending it.
#pragma once

#include <cstdint>
#include <span>

#include "platform/crypto/hkdf.h"

namespace zantor::protocol::shadowtls {

class Hmac : public platform::crypto::HmacStream {
 public:
  explicit Hmac(std::span<const uint8_t> key) : HmacStream(platform::crypto::Hash::Sha1, key) {}
};

}  // namespace zantor::protocol::shadowtls
