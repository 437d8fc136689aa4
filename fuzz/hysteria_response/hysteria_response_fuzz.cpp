// Reads arbitrary bytes as the response at the head of a Hysteria stream,
// in pieces of up to 3 bytes: a clear failure, or the announced message and
// not a byte more.
#include <cstdint>
#include <cstdlib>

#include "../common/byte_conn.h"
#include "transport/hysteria/protocol/protocol.h"

namespace v1proto = zantor::transport::hysteria::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::ByteConn c(data, size, 3);
  auto r = v1proto::ReadServerResponse(c);
  if (!r) {
    if (r.error().Text().empty()) std::abort();
    return 0;
  }
  size_t announced = size_t(data[5]) << 8 | data[6];
  if (r->Message.size() != announced) std::abort();
  uint8_t rest[1];
  if ((c.Read(rest).n == 1) != (size > 7 + announced)) std::abort();
  return 0;
}
