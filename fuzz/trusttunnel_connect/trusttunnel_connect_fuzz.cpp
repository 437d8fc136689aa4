// Answers a TrustTunnel CONNECT over HTTP/2 with arbitrary bytes: the
// server's side of the connection (its SETTINGS, the response head, the
// body, resets and GOAWAY) comes from the input, after one byte that picks
// whether the request carries a body and the size of the connection's
// reads. The lane opens the exchange, waits for the final answer and reads
// the body until it fails; every read keeps the read contract, and a
// status handed out belongs to a final answer.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../common/byte_conn.h"
#include "../common/read_checks.h"
#include "transport/trusttunnel/lane.h"

namespace ttlane = zantor::transport::trusttunnel::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> server(data + 1, data + size);
  size_t piece = (data[0] >> 1) & 7;
  auto lane = ttlane::NewH2LaneOver(
      [server, piece](const zantor::runtime::Context&) -> zantor::runtime::Result<zantor::platform::net::ConnPtr> {
        return zantor::platform::net::ConnPtr(std::make_shared<fuzzing::ByteConn>(server, piece));
      });
  ttlane::connectRequest req;
  req.authority = "example.com:443";
  req.fields = {{"user-agent", "fuzz"}, {"proxy-authorization", "Basic dXNlcjpwYXNz"}};
  req.body = data[0] & 1;
  auto ex = lane->Open(zantor::runtime::Background(), req);
  if (ex) {
    auto status = (*ex)->ReadStatus();
    if (status && *status < 200) std::abort();
    auto body = (*ex)->Body();
    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    (void)body->Write(hello);
    uint8_t buf[1024];
    fuzzing::ReadUntilError([&](std::span<uint8_t> b) { return body->Read(b); }, buf);
    (*ex)->Abort(zantor::runtime::ErrClosed);
  }
  lane->Close();
  return 0;
}
