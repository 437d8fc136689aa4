// Reads arbitrary bytes as the response body of a gRPC tunnel call: the
// 5-byte message prefix, the field tag, the length varint and the payload,
// message after message. The first byte picks the size of the reads. Every
// read ends in payload that fits, or an error.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../common/byte_conn.h"
#include "../common/read_checks.h"
#include "transport/gun/gun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzing::ByteConn body(data + 1, size - 1);
  zantor::transport::gun::MessageReader reader;
  std::vector<uint8_t> buf(1 + data[0] % 64 * 97);
  fuzzing::ReadUntilError([&](std::span<uint8_t> b) { return reader.Read(body, b); }, buf);
  return 0;
}
