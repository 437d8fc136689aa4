// Reads arbitrary bytes as Kestrav stream-direction frames (2-byte length,
// packet) into a buffer of 1..64 bytes (the first input byte): every read
// gives at most the buffer, and the input ends in the end of stream (at a
// frame boundary) or an unexpected end (inside a frame), never anything else.
#include <cstdint>
#include <cstdlib>

#include "../common/byte_conn.h"
#include "transport/kestrav/packet.h"

namespace kes = zantor::transport::kestrav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> buf(1 + data[0] % 64);
  auto conn = std::make_shared<fuzzing::ByteConn>(data + 1, size - 1);
  kes::KestravStreamPacketDirection d(kes::KestravPacketWire::V2, conn);
  for (;;) {
    auto r = d.ReadPacket(buf);
    if (r.n > buf.size()) std::abort();
    if (!r.err) continue;
    if (r.n != 0) std::abort();
    bool eof = zantor::runtime::Is(r.err, zantor::runtime::ErrEOF);
    bool unexpected = zantor::runtime::Is(r.err, zantor::runtime::ErrUnexpectedEOF);
    if (!eof && !unexpected) std::abort();
    if (conn->Left() != 0) std::abort();
    break;
  }
  return 0;
}
