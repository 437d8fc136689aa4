/*
 * Expands a compressed certificate message into a buffer of the announced size, with the decoder
 * chosen by algorithm number.
 */
#include "platform/utls/compress.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include "platform/utls/suites.h"

namespace zantor::platform::utls {

using runtime::Error;

runtime::Result<Bytes> DecompressCertificate(uint16_t alg, ByteView in, size_t want) {
  // Checked before the allocation below, as want is only a claim: 262144 (1 << 18) passes, 0 and
  // 262145 are refused.
  if (want == 0 || want > kMaxCertificateMessage)
    return Error::New("tls: invalid compressed certificate length");
  Bytes out(want);
  bool ok = false;
  switch (alg) {
    case code::kCertCompressZlib: {
      // n goes in as the room in out and comes back as the bytes written, so a stream yielding 900
      // of 1000 fails.
      uLongf n = uLongf(want);
      ok = uncompress(out.data(), &n, in.data(), uLong(in.size())) == Z_OK && n == want;
      break;
    }
    case code::kCertCompressBrotli: {
      size_t n = want;
      ok = BrotliDecoderDecompress(in.size(), in.data(), &n, out.data()) == BROTLI_DECODER_RESULT_SUCCESS &&
           n == want;
      break;
    }
    case code::kCertCompressZstd: {
      size_t n = ZSTD_decompress(out.data(), want, in.data(), in.size());
      ok = !ZSTD_isError(n) && n == want;
      break;
    }
    default:
      return Error::New("tls: unsupported certificate compression algorithm");
  }
  if (!ok) return Error::New("tls: invalid compressed certificate");
  return out;
}

}  // namespace zantor::platform::utls
