// Reads arbitrary bytes as the server-to-client frames of a TrustTunnel
// "_udp2" tunnel, into buffers of a size the input picks: every frame either
// fits its buffer, is skipped whole (short buffer) or breaks the stream, and
// the reader never reads past what the frames announce.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "../common/bytes_reader.h"
#include "platform/buf/buf.h"
#include "runtime/io.h"
#include "transport/trusttunnel/udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t room = size_t(data[0]) * 64;
  fuzzing::BytesReader r(data + 1, size - 1);
  for (;;) {
    size_t before = r.pos;
    auto b = zantor::platform::buf::NewSize(room);
    auto f = zantor::transport::trusttunnel::ReadServerFrame(r, b);
    if (!f.err && f.n != b.Len()) std::abort();
    if (!f.err && r.pos - before != 40 + f.n) std::abort();
    b.Release();
    if (f.broken) break;
  }
  return 0;
}
