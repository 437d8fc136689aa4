// Decompression of compressed server certificates (RFC 8879): brotli, zlib
// and zstd. The announced uncompressed length bounds the output, and the
// result must be exactly that long.
#pragma once

#include "platform/utls/wire.h"
#include "runtime/result.h"

namespace zantor::platform::utls {

inline constexpr size_t kMaxCertificateMessage = 1 << 18;

runtime::Result<Bytes> DecompressCertificate(uint16_t algorithm, ByteView in, size_t uncompressedLen);

}  // namespace zantor::platform::utls
