// Reads arbitrary bytes as a UDP-over-TCP stream from a server, with the
// first byte choosing the reader's buffer size and connect mode. Every read
// gives a datagram that fits the buffer or an error; after an error of a
// payload that did not fit, reads keep failing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../common/byte_conn.h"
#include "protocol/uot/uot.h"

namespace {

namespace net = zantor::platform::net;
using zantor::runtime::Error;
using zantor::runtime::IoResult;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t bufSize = size_t(data[0] & 0x7f) * 8;
  bool connect = data[0] & 0x80;
  zantor::protocol::uot::Request req;
  req.IsConnect = connect;
  req.Destination = zantor::platform::socksaddr::Destination::FromFqdn("example.com", 53);
  auto c = zantor::protocol::uot::NewConn(std::make_shared<fuzzing::ByteConn>(data + 1, size - 1, 7), req);
  std::vector<uint8_t> buf(bufSize);
  Error broken;
  for (int i = 0; i < 1000; i++) {
    auto r = c->ReadFrom(buf);
    if (broken && !r.err) abort();
    if (r.err) {
      if (r.n != 0) abort();
      if (zantor::runtime::Is(r.err, zantor::runtime::ErrShortBuffer))
        broken = r.err;
      else if (!broken)
        break;
      continue;
    }
    if (r.n > buf.size()) abort();
  }
  return 0;
}
