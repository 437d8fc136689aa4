// AEADs written here from their published designs, for the proxy methods
// that name them and that no installed library offers: Ascon-128 and
// Ascon-128a (ascon.cpp), Deoxys-II-256-128 (deoxys.cpp) and AEZ (aez.cpp).
// Each keeps its expanded key in the object, so Seal and Open only run the
// cipher. Internal to platform/crypto: callers use the Aead rows, which
// reach these through AeadCore (aead_core.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/crypto/aead_core.h"

namespace zantor::platform::crypto::internal {

using ByteView = std::span<const uint8_t>;

// Key sizes are checked by the caller: 16 bytes for Ascon, 32 for
// Deoxys-II-256-128, 48 for AEZ.
std::unique_ptr<AeadCore> NewAscon128(ByteView key, bool variantA);
std::unique_ptr<AeadCore> NewDeoxysII256(ByteView key);
std::unique_ptr<AeadCore> NewAez(ByteView key);

// AEZ in its general form, for the published vectors: any key length, a
// nonce of any length, a list of data items and a tag of tau bytes.
std::vector<uint8_t> AezEncrypt(ByteView key, ByteView nonce, std::span<const ByteView> ad, size_t tau,
                                ByteView pt);
std::optional<std::vector<uint8_t>> AezDecrypt(ByteView key, ByteView nonce, std::span<const ByteView> ad,
                                               size_t tau, ByteView ct);

}  // namespace zantor::platform::crypto::internal
