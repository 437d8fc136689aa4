// Reads arbitrary bytes as the Snappy framing of a kcptun server's stream:
// the stream identifier, compressed and uncompressed chunks with their
// checksums, padding and skippable chunks. Every read ends in data of at
// most a block, or an error that stays.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "../common/byte_conn.h"
#include "transport/kcptun/comp_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zantor::transport::kcptun::CompStream s(std::make_shared<fuzzing::ByteConn>(data, size));
  uint8_t buf[70000];
  zantor::runtime::Error last;
  for (int i = 0; i < 10000; ++i) {
    auto r = s.Read(buf);
    if (last && !r.err) abort();  // an error is final
    if (r.err) {
      if (r.n != 0) abort();
      if (last) break;
      last = r.err;
      continue;
    }
    if (r.n == 0 || r.n > 65536) abort();
  }
  return 0;
}
