// Reads arbitrary bytes as what a relay server sends: first its answer to a
// request, then, when the answer is a success, UDP datagrams each behind a
// 16-bit length, with the first input byte choosing the reader's buffer
// size. Every answer is taken or refused; every datagram read fits the
// buffer; reads end with the stream's end and never hang or run past it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../common/byte_conn.h"
#include "transport/gost/relay.h"

namespace {

namespace net = zantor::platform::net;
using zantor::runtime::Error;
using zantor::runtime::IoResult;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t bufSize = size_t(data[0]) * 16;
  auto c = std::make_shared<fuzzing::ByteConn>(data + 1, size - 1, 5);
  if (zantor::transport::gost::ReadRelayConnectResponse(*c)) return 0;
  zantor::transport::gost::RelayPacketConn pc(c, *net::AddrPort::Parse("192.0.2.1:53"));
  std::vector<uint8_t> buf(bufSize);
  for (;;) {
    size_t before = c->Left();
    auto r = pc.ReadFrom(buf);
    if (r.err) {
      if (r.n != 0) abort();
      break;
    }
    if (r.n > buf.size() || before < 2 + r.n) abort();
  }
  return 0;
}
