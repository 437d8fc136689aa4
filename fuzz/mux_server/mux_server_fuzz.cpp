// Drives the client side of an smux or yamux session, with the settings the
// multiplex client uses, by arbitrary bytes from the server: frames of
// every kind for the client's own stream, streams the server opens (which
// are refused), window updates, pings and go-aways. The client opens one
// stream, writes to it and reads until it fails; every read gives data
// that fits, and the session's tasks all end once its connection has. The
// first byte picks the multiplexer.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "../common/byte_conn.h"
#include "../common/read_checks.h"
#include "protocol/mux/client.h"
#include "protocol/smux/session.h"
#include "protocol/yamux/session.h"

namespace mux = zantor::protocol::mux;
namespace runtime = zantor::runtime;

namespace {

template <class Stream>
void exercise(Stream& st) {
  uint8_t one = 'x';
  (void)st.Write(std::span<const uint8_t>(&one, 1));
  uint8_t buf[4096];
  fuzzing::ReadUntilError([&](std::span<uint8_t> b) { return st.Read(b); }, buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto conn = std::make_shared<fuzzing::ByteConn>(data + 1, size - 1);
  if (data[0] & 1) {
    auto s = zantor::protocol::yamux::Session::Client(conn, mux::YamuxClientConfig());
    if (!s) return 0;
    auto st = (*s)->OpenStream();
    if (st) exercise(**st);
    (*s)->Close();
    (*s)->Done()->Wait();
  } else {
    auto s = zantor::protocol::smux::Session::Client(conn, zantor::protocol::smux::ClientConfig());
    if (!s) return 0;
    auto st = (*s)->OpenStream();
    if (st) exercise(**st);
    (*s)->Close();
    (*s)->Done()->Wait();
  }
  return 0;
}
