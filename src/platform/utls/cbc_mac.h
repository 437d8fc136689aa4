// HMAC for TLS 1.2 CBC records, computed so that its running time does not
// depend on where the data ends. A CBC record's padding is secret until the
// MAC has been checked: a MAC whose cost follows the data length tells an
// attacker who flips ciphertext bits how long the padding was (the Lucky13
// attacks). Here the hash runs over every block the longest possible data
// could fill, and the state after the block that really ends the message is
// picked out with masks.
#pragma once

#include <memory>

#include "platform/utls/wire.h"

namespace zantor::platform::utls {

class CbcMac {
 public:
  virtual ~CbcMac() = default;
  // key of 20, 32 or 48 bytes: HMAC-SHA1, -SHA256 or -SHA384. Null for
  // any other size.
  static std::unique_ptr<CbcMac> New(ByteView key);
  virtual size_t Size() const = 0;
  // Writes HMAC(header || data[0..dataLen)) to out (Size() bytes). header is
  // the 13-byte MAC header (sequence number, type, version, length). data
  // holds maxLen readable bytes and dataLen, which may be secret, lies in
  // [minLen, maxLen]; the time taken depends on minLen and maxLen only.
  virtual void Digest(const uint8_t header[13], const uint8_t* data, size_t dataLen, size_t minLen,
                      size_t maxLen, uint8_t* out) const = 0;
};

}  // namespace zantor::platform::utls
