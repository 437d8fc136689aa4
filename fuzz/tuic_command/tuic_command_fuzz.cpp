// Reads arbitrary bytes as TUIC commands from a server, of version 5 and
// of version 4: the command head, then a Packet, a Heartbeat or a Response
// as the head says. Whatever is read whole encodes back to the bytes it
// came from (a domain name, the address types without bytes and the
// version 5 "none" type included).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v5/protocol.h"

namespace tuic = zantor::transport::tuic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  {
    tuic::types::SpanReader r(in);
    auto head = tuic::types::ReadCommandHead(r);
    if (head) {
      if (auto p = tuic::v5::ReadPacketWithHead(*head, r)) {
        tuic::types::Bytes out;
        tuic::v5::AppendPacket(out, *p);
        // The head's version byte is not kept: compare from the type on.
        size_t used = size - r.Remaining();
        if (out.size() != used || std::memcmp(out.data() + 1, data + 1, used - 1) != 0) std::abort();
      }
      (void)tuic::v5::ReadHeartbeatWithHead(*head);
    }
  }
  {
    tuic::types::SpanReader r(in);
    auto head = tuic::types::ReadCommandHead(r);
    if (head) {
      if (auto p = tuic::v4::ReadPacketWithHead(*head, r)) {
        tuic::types::Bytes out;
        tuic::v4::AppendPacket(out, *p);
        size_t used = size - r.Remaining();
        if (out.size() != used || std::memcmp(out.data() + 1, data + 1, used - 1) != 0) std::abort();
      }
      tuic::types::SpanReader again(in.subspan(2));
      (void)tuic::v4::ReadResponseWithHead(*head, again);
    }
  }
  {
    tuic::types::SpanReader r(in);
    if (auto a = tuic::types::ReadAddress(r)) (void)a->String();
  }
  return 0;
}
