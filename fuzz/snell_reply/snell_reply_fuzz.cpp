// Reads arbitrary bytes as the plaintext a Snell server sends for one
// request (the reply, then the response), in pieces of up to 7 bytes. The
// reply fails clearly or opens the tunnel; every read gives data or an
// error, never both; a reply byte is read once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../common/byte_conn.h"
#include "../common/read_checks.h"
#include "transport/snell/snell.h"

namespace {

namespace net = zantor::platform::net;
using zantor::runtime::Error;
using zantor::runtime::IoResult;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zantor::transport::snell::Snell c(std::make_shared<fuzzing::ByteConn>(data, size, 7));
  uint8_t buf[300];
  // A reply byte that was read is not read again, even when it failed the
  // request; a failed read of it may be tried again.
  Error first = c.ReadReply();
  if (first == zantor::transport::snell::ErrCommandNotSupport && c.ReadReply()) abort();
  fuzzing::ReadUntilError([&](std::span<uint8_t> b) { return c.Read(b); }, buf, 2000);
  return 0;
}
