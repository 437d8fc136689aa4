// Answers every request of an XHTTP client with the same arbitrary bytes:
// each connection the client dials reads them as the server's side, over
// HTTP/1.1 or HTTP/2 with prior knowledge. The download's head and body,
// the upload answers (packet-up POSTs, the stream-up POST) and the
// HTTP/2 frames around them all come from the input. The client dials one
// connection, writes to it and reads until it fails; every read gives
// data that fits. The first byte picks the mode and the HTTP version.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../common/byte_conn.h"
#include "../common/read_checks.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/transport.h"

namespace xhttp = zantor::transport::xhttp;
namespace runtime = zantor::runtime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const modes[] = {"stream-one", "stream-up", "packet-up"};
  auto cfg = std::make_shared<xhttp::Config>();
  cfg->Host = "example.com";
  cfg->Path = "/x";
  cfg->Mode = modes[data[0] % 3];
  cfg->ScMinPostsIntervalMs = "1";
  bool h1 = data[0] & 0x10;
  std::vector<uint8_t> server(data + 1, data + size);
  xhttp::TransportMaker maker = [server, h1] {
    return xhttp::NewTransport(
        [server](const runtime::Context&) -> zantor::runtime::Result<zantor::platform::net::ConnPtr> {
          return zantor::platform::net::ConnPtr(std::make_shared<fuzzing::ByteConn>(server.data(), server.size()));
        },
        [](const runtime::Context&, zantor::platform::net::ConnPtr c, bool) {
          return zantor::runtime::Result<zantor::platform::net::ConnPtr>(std::move(c));
        },
        {}, h1 ? std::vector<std::string>{"http/1.1"} : std::vector<std::string>{"h2"}, runtime::Duration(-1));
  };
  auto client = xhttp::Client::New(cfg, maker, {}, false);
  if (!client) return 0;
  auto conn = (*client)->Dial(runtime::Background());
  if (conn) {
    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    (void)(*conn)->Write(hello);
    uint8_t buf[4096];
    fuzzing::ReadUntilError([&](std::span<uint8_t> b) { return (*conn)->Read(b); }, buf);
    (*conn)->Close();
  }
  (*client)->Close();
  return 0;
}
