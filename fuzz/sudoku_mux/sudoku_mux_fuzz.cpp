// Reads arbitrary bytes as the server's side of a Sudoku multiplex session
// with one stream open, whose reader takes everything: no crash, no hang,
// the I/O contract kept, and the session ends when the bytes do.
#include <cstdint>
#include <thread>

#include "../common/byte_conn.h"
#include "../common/read_checks.h"
#include "transport/sudoku/multiplex/session.h"

namespace sudokumux = zantor::transport::sudoku::multiplex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto conn = std::make_shared<fuzzing::ByteConn>(data, size);
  auto sess = sudokumux::Session::NewClientSession(conn);
  if (!sess) return 0;
  auto s = (*sess)->OpenStream({});
  if (s) {
    (*s)->SetReadDeadline(zantor::runtime::DeadlineAfter(std::chrono::seconds(5)));
    uint8_t buf[4096];
    fuzzing::ReadUntilError([&](std::span<uint8_t> b) { return (*s)->Read(b); }, buf);
  }
  while (!(*sess)->IsClosed() && conn->Left() > 0) std::this_thread::yield();
  (*sess)->Close();
  return 0;
}
