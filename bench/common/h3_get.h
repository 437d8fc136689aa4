// The reference the QUIC-based proxies' throughput is measured against: one
// GET of `size` bytes by our own QUIC and HTTP/3 client, dial included,
// straight from the quic-go helper's HTTP/3 server (tests/peers/qpeer -h3).
#pragma once

#include <string>
#include <vector>

#include "platform/h3/client.h"
#include "platform/net/udp.h"
#include "platform/quic/connection.h"

namespace bench {

// Empty when the whole body arrived, else what went wrong.
inline std::string H3GetOnce(uint16_t port, uint64_t size) {
  using namespace std::chrono_literals;
  namespace net = zantor::platform::net;
  namespace quic = zantor::platform::quic;
  auto pc = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!pc) return "udp socket";
  quic::Config cfg;
  cfg.tls.serverName = "localhost";
  cfg.tls.nextProtos = {"h3"};
  zantor::platform::h3::SetServerStreamLimits(cfg);
  cfg.tls.insecureSkipVerify = true;
  auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 60s);
  auto c = quic::Connection::Dial(ctx, *pc, *net::AddrPort::Parse("127.0.0.1:" + std::to_string(port)), cfg);
  if (!c) return c.error().Text();
  auto hc = zantor::platform::h3::ClientConn::New(*c, {});
  if (!hc) return hc.error().Text();
  zantor::platform::h3::Request req;
  req.method = "GET";
  req.authority = "localhost";
  req.path = "/size/" + std::to_string(size);
  auto r = (*hc)->RoundTrip(ctx, req);
  if (!r) return r.error().Text();
  static std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0;
  for (;;) {
    auto n = r->body->Read(buf);
    got += n.n;
    if (n.err) break;
  }
  cancel();
  (*hc)->Close();
  return got == size ? "" : "short body";
}

}  // namespace bench
