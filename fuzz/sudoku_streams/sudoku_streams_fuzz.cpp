// Reads arbitrary bytes as a Sudoku downlink: the first byte picks the
// reader (hint stream or packed stream), the layout (ascii, entropy or a
// custom one) and the read size; the rest is the wire. No crash, every
// read keeps the I/O contract, and the pending buffer stays bounded by
// what the raw reads can decode.
#include <cstdint>

#include "../common/byte_conn.h"
#include "../common/read_checks.h"
#include "transport/sudoku/obfs/sudoku/conn.h"

namespace sk = zantor::transport::sudoku::obfs::sudoku;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const sk::TablePtr tables[3] = {*sk::NewTableWithCustom("fuzz", "prefer_ascii", ""),
                                         *sk::NewTableWithCustom("fuzz", "prefer_entropy", ""),
                                         *sk::NewTableWithCustom("fuzz", "prefer_entropy", "xpxvvpvv")};
  uint8_t sel = data[0];
  auto conn = std::make_shared<fuzzing::ByteConn>(data + 1, size - 1, (sel >> 3) & 1 ? 1 : 0);
  const sk::TablePtr& t = tables[(sel & 3) % 3];
  size_t bufSize = (sel >> 4) == 0 ? 1 : size_t(sel >> 4) * 97;
  std::vector<uint8_t> buf(bufSize);
  if (sel & 4) {
    sk::PackedConn c(conn, t, 0, 0);
    fuzzing::ReadUntilError([&](std::span<uint8_t> b) { return c.Read(b); }, buf);
  } else {
    sk::Conn c(conn, t, 0, 0);
    fuzzing::ReadUntilError([&](std::span<uint8_t> b) { return c.Read(b); }, buf);
  }
  return 0;
}
