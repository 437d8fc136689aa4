// Reads arbitrary bytes as the server's side of an AnyTLS session, with
// one stream open whose reader takes everything: no crash, no hang, and
// the session ends when the bytes do. Memory stays bounded by one frame
// (a 16-bit length).
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "../common/byte_conn.h"
#include "transport/anytls/session/session.h"

namespace anytls = zantor::transport::anytls::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto conn = std::make_shared<fuzzing::ByteConn>(data, size);
  auto sess = std::make_shared<anytls::Session>(
      conn, std::make_shared<anytls::PaddingCell>(anytls::NewPaddingFactory("stop=0")));
  sess->Run();
  auto s = sess->OpenStream();
  if (!s) {  // the bytes may already have ended the session
    if (!sess->IsClosed()) abort();
    return 0;
  }
  const uint8_t first[] = {1, 127, 0, 0, 1, 0, 80};
  (*s)->Write(first);
  uint8_t buf[4096];
  for (;;) {
    auto r = (*s)->Read(buf);
    if (r.err) break;
    if (r.n == 0) abort();
  }
  // The stream may end before the session (FIN, a SYNACK failure).
  while (!sess->IsClosed()) std::this_thread::yield();
  sess->Close();
  return 0;
}
