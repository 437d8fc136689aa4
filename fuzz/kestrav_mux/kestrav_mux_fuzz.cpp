// Reads arbitrary bytes as the server's side of a Kestrav lane multiplexer
// (the first byte picks version 1 or 2; the flow is 7): after the opening
// and a write, reads run until the bytes end the flow. No crash, no hang,
// and memory bounded by the receive windows.
#include <cstdint>
#include <cstdlib>

#include "../common/byte_conn.h"
#include "transport/kestrav/mux.h"

namespace kes = zantor::transport::kestrav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool v2 = data[0] & 1;
  auto lane = std::make_shared<fuzzing::ByteConn>(data + 1, size - 1);
  auto m = v2 ? kes::newKestravV2MuxStreamConn(lane, 7) : kes::newKestravMuxStreamConn(lane, 7);
  const uint8_t opening[] = {0, 0, 0, 0, 7, 1, 127, 0, 0, 1, 0, 80};
  dynamic_cast<kes::KestravMuxOpener*>(m.get())->Open(opening);
  m->Write(opening);
  uint8_t buf[4096];
  for (;;) {
    auto r = m->Read(buf);
    if (r.err) break;
    if (r.n == 0) abort();
  }
  m->Close();
  return 0;
}
