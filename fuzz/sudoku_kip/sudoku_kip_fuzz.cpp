// Reads arbitrary bytes as the plain Sudoku framings: KIP messages, the
// address form, and UDP-over-TCP datagrams into a 1500-byte buffer (the
// first byte picks which): no crash, no read past a length field.
#include <cstdint>

#include <string>

#include "../common/byte_conn.h"
#include "transport/sudoku/address.h"
#include "transport/sudoku/kip.h"

namespace sudoku = zantor::transport::sudoku;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto conn = std::make_shared<fuzzing::ByteConn>(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      for (int i = 0; i < 1000; i++) {
        auto m = sudoku::ReadKIPMessage(conn.get());
        if (!m) break;
        (void)sudoku::DecodeKIPServerHelloPayload(m->Payload);
      }
      break;
    case 1:
      for (int i = 0; i < 1000; i++) {
        auto a = sudoku::DecodeAddress(*conn);
        if (!a) break;
        // What decodes encodes again, but for a name with brackets, which
        // the host:port text cannot carry.
        if (!sudoku::EncodeAddress(*a) && a->find_first_of("[]") == std::string::npos) std::abort();
      }
      break;
    default: {
      sudoku::UoTPacketConn pc(conn);
      uint8_t buf[1500];
      for (int i = 0; i < 1000; i++) {
        auto r = pc.ReadFrom(buf);
        if (r.err && !zantor::runtime::Is(r.err, zantor::runtime::ErrShortBuffer)) break;
        if (r.n > sizeof buf) std::abort();
      }
    }
  }
  return 0;
}
