// Reads arbitrary bytes as a Hysteria server hello, in pieces of up to 7
// bytes. It fails clearly or gives a message of exactly the length the
// hello announced, and never reads past it.
#include <cstdint>
#include <cstdlib>

#include "../common/byte_conn.h"
#include "transport/hysteria/protocol/protocol.h"

namespace v1proto = zantor::transport::hysteria::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::ByteConn c(data, size, 7);
  auto r = v1proto::ReadServerHello(c);
  if (!r) {
    if (r.error().Text().empty()) std::abort();
    return 0;
  }
  size_t announced = size >= 19 ? (size_t(data[17]) << 8 | data[18]) : 0;
  if (r->Message.size() != announced || r->OK != (data[0] == 1)) std::abort();
  // What is left in the stream is what follows the hello.
  uint8_t rest[1];
  auto more = c.Read(rest);
  if ((more.n == 1) != (size > 19 + announced)) std::abort();
  return 0;
}
