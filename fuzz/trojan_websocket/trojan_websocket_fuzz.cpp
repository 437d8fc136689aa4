// What a Trojan or websocket server sends, as the client reads it: Trojan
// UDP packets (at a buffer size the first byte picks), websocket frames,
// and an upgrade answer followed by raw bytes. Any bytes must end in an
// error, never in a read past a buffer or a count that breaks the framing.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../common/byte_conn.h"
#include "transport/trojan/trojan.h"
#include "transport/vmess/websocket.h"

namespace {

namespace net = zantor::platform::net;
using zantor::runtime::Error;
using zantor::runtime::IoResult;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t mode = data[0] % 3;
  size_t bufSize = 1 + data[1] * 37 % 9000;
  size_t step = 1 + data[1] % 64;
  auto conn = std::make_shared<fuzzing::ByteConn>(data + 2, size - 2, step);
  std::vector<uint8_t> buf(bufSize);
  size_t total = 0;
  if (mode == 0) {
    zantor::transport::trojan::PacketConn pc(conn);
    for (;;) {
      auto r = pc.ReadFrom(buf);
      if (r.err) break;
      if (r.n > buf.size()) std::abort();
      total += r.n;
      if (total > size) std::abort();
    }
    return 0;
  }
  net::ConnPtr c;
  if (mode == 1) {
    c = zantor::transport::vmess::NewWebsocketConn(conn);
  } else {
    zantor::transport::vmess::WebsocketConfig cfg;
    cfg.Host = "example.test";
    cfg.Port = "80";
    cfg.Path = "/";
    cfg.V2rayHttpUpgrade = true;
    auto ws = zantor::transport::vmess::StreamWebsocketConn(zantor::runtime::Background(), conn, cfg);
    if (!ws) return 0;
    c = *ws;
  }
  for (;;) {
    auto r = c->Read(buf);
    if (r.err) break;
    if (r.n == 0 || r.n > buf.size()) std::abort();
    total += r.n;
    if (total > size) std::abort();
  }
  return 0;
}
