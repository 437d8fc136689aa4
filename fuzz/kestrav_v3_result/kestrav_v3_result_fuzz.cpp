// Reads arbitrary bytes as a Kestrav V3 server's setup result: READY, a
// named rejection, an invalid value or a read error; never a crash.
#include <cstdint>
#include <cstdlib>

#include "../common/byte_conn.h"
#include "transport/kestrav/v3.h"

namespace kes = zantor::transport::kestrav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::ByteConn conn(data, size);
  auto err = kes::readKestravV3SetupResult(conn);
  if ((size > 0 && data[0] == 0) != !err) abort();
  return 0;
}
