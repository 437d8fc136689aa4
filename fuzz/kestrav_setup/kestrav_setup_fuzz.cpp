// Reads arbitrary bytes as the Kestrav server's setup result: READY, a
// named rejection or an invalid value, or a read error; never a crash.
#include <cstdint>
#include <cstdlib>

#include "../common/byte_conn.h"
#include "transport/kestrav/kestrav.h"

namespace kes = zantor::transport::kestrav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::ByteConn conn(data, size);
  auto err = kes::readKestravSetupResult(size % 2 ? kes::kKestravV1 : kes::kKestravV2, conn);
  if ((size > 0 && data[0] == 0) != !err) abort();
  return 0;
}
