// Reads arbitrary bytes as the OpenVPN TCP link (a 16-bit length before
// each packet), in small pieces: no crash, every packet is whole and not
// empty, and reading ends when the bytes do.
#include <cstdlib>

#include "../common/byte_conn.h"
#include "runtime/context.h"
#include "transport/openvpn/link.h"

namespace ovpn = zantor::transport::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto link = ovpn::NewTCPPacketIO(std::make_shared<fuzzing::ByteConn>(data, size, 7));
  size_t seen = 0;
  for (;;) {
    auto p = link->ReadPacket(zantor::runtime::Background());
    if (!p) break;
    if (p->empty() || p->size() > 65535) abort();
    seen += 2 + p->size();
    if (seen > size) abort();
  }
  return 0;
}
