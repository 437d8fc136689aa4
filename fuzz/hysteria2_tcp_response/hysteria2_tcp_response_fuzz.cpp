// Reads arbitrary bytes as the head of a Hysteria2 TCP response, in pieces
// of up to 5 bytes. It fails clearly or gives a message within its bound,
// and never reads past the header it announced.
#include <cstdint>
#include <cstdlib>

#include "../common/byte_conn.h"
#include "protocol/hysteria2/protocol/protocol.h"

namespace proto = zantor::protocol::hysteria2::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::ByteConn c(data, size, 5);
  auto r = proto::ReadTCPResponse(c);
  if (r && r->message.size() > proto::kMaxMessageLength) std::abort();
  if (!r && r.error().Text().empty()) std::abort();
  return 0;
}
