// Reads arbitrary bytes as the receiving side of the Sudoku record layer
// (ChaCha20-Poly1305 or AES-128-GCM by the first byte), then as KIP
// messages over it: no crash, the I/O contract kept, one record's buffer
// at most.
#include <cstdint>

#include "../common/byte_conn.h"
#include "../common/read_checks.h"
#include "transport/sudoku/crypto/record.h"
#include "transport/sudoku/kip.h"

namespace sudokucrypto = zantor::transport::sudoku::crypto;
namespace sudoku = zantor::transport::sudoku;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::vector<uint8_t> key(32, 0x5A);
  auto conn = std::make_shared<fuzzing::ByteConn>(data + 1, size - 1);
  const char* method = data[0] & 1 ? "aes-128-gcm" : (data[0] & 2 ? "none" : "chacha20-poly1305");
  auto rc = sudokucrypto::RecordConn::New(conn, method, key, key);
  if (!rc) return 0;
  if (data[0] & 4) {
    for (int i = 0; i < 1000; i++) {
      auto m = sudoku::ReadKIPMessage(rc->get());
      if (!m) break;
      if (m->Type == sudoku::KIPTypeServerHello) (void)sudoku::DecodeKIPServerHelloPayload(m->Payload);
    }
    return 0;
  }
  uint8_t buf[4096];
  fuzzing::ReadUntilError([&](std::span<uint8_t> b) { return (*rc)->Read(b); }, buf);
  return 0;
}
