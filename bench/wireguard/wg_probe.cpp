// The fetch's road without its 16 MiB answer limit, for the WireGuard
// benchmark: the proxy map goes through the proxy parser, the adapter dials
// the origin (its first dial sets the tunnel up: handshake included), a
// plain HTTP/1.1 GET goes out and the whole body is read and counted. Run
// inside the client's network namespace.
//
//   wg_probe PROXY-JSON HOST:PORT PATH
//
// Prints "bytes N" (the body's length) or "error ...".
#include <cstdio>
#include <string>
#include <vector>

#include "adapter/parser.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "runtime/context.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: wg_probe PROXY-JSON HOST:PORT PATH\n");
    return 2;
  }
  zantor::log::SetOutput(nullptr);
  auto map = zantor::platform::json::ReadValue(argv[1]);
  if (!map || !map->IsMap()) {
    std::printf("error proxy map\n");
    return 1;
  }
  auto proxy = zantor::adapter::ParseProxy(*map->AsMap(), {});
  if (!proxy) {
    std::printf("error %s\n", proxy.error().Text().c_str());
    return 1;
  }
  zantor::constant::Metadata m;
  if (auto e = m.SetRemoteAddress(argv[2])) {
    std::printf("error %s\n", e.Text().c_str());
    return 1;
  }
  auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), std::chrono::seconds(120));
  auto c = (*proxy)->DialContext(ctx, m);
  if (!c) {
    std::printf("error %s\n", c.error().Text().c_str());
    return 1;
  }
  std::string req = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + argv[2] + "\r\nConnection: close\r\n\r\n";
  if (auto w = (*c)->Write(zantor::runtime::AsBytes(req)); w.err) {
    std::printf("error %s\n", w.err.Text().c_str());
    return 1;
  }
  std::vector<uint8_t> buf(256 * 1024);
  std::string head;
  size_t body = 0;
  bool inBody = false;
  for (;;) {
    auto r = (*c)->Read(buf);
    if (r.err) break;
    if (inBody) {
      body += r.n;
      continue;
    }
    head.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      inBody = true;
      body = head.size() - end - 4;
    }
  }
  std::printf("bytes %zu\n", body);
  std::fflush(stdout);
  std::_Exit(0);
}
