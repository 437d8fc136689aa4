// Reads arbitrary bytes as what a ShadowTLS version 3 server relays: first
// through the handshake reader (ServerHello detection, the server's HMAC
// check and unmasking of its records), then, with the server random taken
// from the input, through the data connection's record check (the chained
// HMAC tag of each record). The first byte picks the path. Every read ends
// in data that fits, or an error.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../common/byte_conn.h"
#include "protocol/shadowtls/client.h"

namespace st = zantor::protocol::shadowtls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t buf[20000];
  if (data[0] & 1) {
    st::StreamWrapper w(std::make_shared<fuzzing::ByteConn>(data + 1, size - 1), "password");
    for (int i = 0; i < 10000; ++i) {
      auto r = w.Read(buf);
      if (r.err) break;
      if (r.n == 0 || r.n > sizeof buf) abort();
    }
    return 0;
  }
  if (size < 33) return 0;
  std::array<uint8_t, 32> random;
  std::memcpy(random.data(), data + 1, 32);
  st::VerifiedConn v(std::make_shared<fuzzing::ByteConn>(data + 33, size - 33), "password", random, std::nullopt);
  for (int i = 0; i < 10000; ++i) {
    auto r = v.Read(buf);
    if (r.err) break;
    if (r.n == 0 || r.n > sizeof buf) abort();
  }
  return 0;
}
