// The AEADs that no system library offers are written here, each in its own
// file; they reach the Aead table through this one interface, so a row only
// needs a factory. Internal to platform/crypto (the tests use it to run the
// published vectors with the primitive's own sizes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zantor::platform::crypto::internal {

using ByteView = std::span<const uint8_t>;

class AeadCore {
 public:
  virtual ~AeadCore() = default;
  // out receives pt.size() bytes and then the 16-byte tag; out may be pt.
  // False only when the library under the primitive fails.
  virtual bool Seal(uint8_t* out, ByteView nonce, ByteView pt, ByteView ad) = 0;
  // ct without the tag; out receives ct.size() bytes and may be ct. The tag
  // is compared in constant time; on a mismatch out is wiped.
  virtual bool Open(uint8_t* out, ByteView nonce, ByteView ct, const uint8_t tag[16], ByteView ad) = 0;
};

// Keys have the row's size (checked by the caller); nullptr when the library
// under a primitive fails to set up.
std::unique_ptr<AeadCore> NewAesGcmSiv(ByteView key);       // 16 or 32 bytes
std::unique_ptr<AeadCore> NewAegis128L(ByteView key);       // 16
std::unique_ptr<AeadCore> NewAegis256(ByteView key);        // 32
std::unique_ptr<AeadCore> NewLeaGcm(ByteView key);          // 16, 24 or 32
std::unique_ptr<AeadCore> NewRabbitPoly1305(ByteView key);  // 16

// Tests run AEGIS on its portable AES round even where the CPU has AES
// instructions, so both paths meet the vectors.
void AegisUsePortableRound(bool on);

}  // namespace zantor::platform::crypto::internal
