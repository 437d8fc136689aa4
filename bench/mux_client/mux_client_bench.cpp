// Multiplex client costs, in process, over loopback:
//   TimeToFirstByte/reused  a stream on the pooled session (no dial)
//   TimeToFirstByte/new     a new client each time: dial + session + stream
//   Bulk16MiB/h2mux, /none  16 MiB from a local source through ss (none),
//                           with and without the HTTP/2 session
//
//   bench_mux_client --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <thread>

#include "adapter/parser.h"
#include "log/log.h"
#include "peers.h"
#include "platform/json/reader.h"
#include "platform/net/tcp.h"
#include "protocol/mux/protocol.h"
#include "runtime/io.h"

namespace {

using namespace zantor;
using constant::Metadata;
namespace net = platform::net;

// Both ends rely on this figure: the target sends it and Bulk16MiB checks its count against it. 16
// << 20 is 16,777,216 bytes, an exact 256 chunks of 65,536; a chunk size that does not divide it
// would overshoot and fail that check.
constexpr size_t kBulk = 16 << 20;

// The Go server, and a local target: "e" echoes one byte, "b" sends 16 MiB.
struct World {
  uint16_t server = 0;
  uint16_t target = 0;
  std::unique_ptr<peers::Daemon> d;
  std::shared_ptr<net::TcpListener> ln;
  // The order matters: the daemon needs its port before it starts, and nothing may dial until
  // WaitTcp returns. The target listens on port 0, so the kernel picks the port and it is read
  // back from the listener.
  World() {
    log::SetOutput(nullptr);
    server = peers::FreePort();
    d = std::make_unique<peers::Daemon>(
        std::vector<std::string>{ZANTOR_MUXSERVER, "-listen", "127.0.0.1:" + std::to_string(server),
                                 "-placeholder", protocol::mux::kPlaceholderDomain},
        "/tmp/mux-client-bench.log");
    peers::WaitTcp(server);
    ln = *net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    target = ln->Addr().port;
    // The detached thread holds its own reference to the listener and ends when Accept fails.
    std::thread([l = ln] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        // One thread per connection, so a stream that is still sending does not hold up the next
        // Accept.
        std::thread([c = c.value()] {
          uint8_t b;
          if (runtime::ReadFull(*c, std::span<uint8_t>(&b, 1)).err) return;
          if (b == 'e') {
            c->Write(std::span<const uint8_t>(&b, 1));
          } else {
            std::vector<uint8_t> chunk(1 << 16, 'x');
            for (size_t sent = 0; sent < kBulk; sent += chunk.size()) {
              if (c->Write(chunk).err) return;
            }
          }
          // The close marks the end of the data: Bulk16MiB reads until an error and has no length
          // to go by.
          c->Close();
        }).detach();
      }
    }).detach();
  }
};

// Built on first use and shared by the benchmarks, so one server and one target serve the whole
// run.
World& world() {
  static World w;
  return w;
}

// The smux text is spliced in as raw JSON, so it must be a valid value; when empty, the member is
// left out. The parse results are dereferenced unchecked.
constant::ProxyPtr proxy(const std::string& smux) {
  std::string text =
      "{\"type\":\"ss\",\"name\":\"m\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(world().server) +
      ",\"cipher\":\"none\",\"password\":\"\"" + (smux.empty() ? "" : ",\"smux\":" + smux) + "}";
  return *adapter::ParseProxy(*platform::json::ReadValue(text)->AsMap());
}

Metadata target() {
  Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = world().target;
  return m;
}

void firstByte(const constant::ProxyPtr& p, benchmark::State& state) {
  Metadata m = target();
  auto c = p->DialContext(runtime::Background(), m);
  if (!c) {
    state.SkipWithError(c.error().Text().c_str());
    return;
  }
  uint8_t b = 'e';
  (*c)->Write(std::span<const uint8_t>(&b, 1));
  if (runtime::ReadFull(**c, std::span<uint8_t>(&b, 1)).err) state.SkipWithError("no echo");
  (*c)->Close();
}

void TimeToFirstByte(benchmark::State& state) {
  bool reuse = state.range(0) == 1;
  std::string smux =
      std::string("{\"enabled\":true,\"protocol\":\"") + (state.range(1) ? "h2mux" : "smux") + "\"}";
  auto shared = proxy(smux);
  firstByte(shared, state);  // the pooled session exists from here on
  for (auto _ : state) {
    if (reuse) {
      firstByte(shared, state);
    } else {
      auto p = proxy(smux);
      firstByte(p, state);
      // Closing the client is kept off the clock, so a new session is charged for its setup and
      // first byte only.
      state.PauseTiming();
      p->Close();
      state.ResumeTiming();
    }
  }
  state.SetLabel(std::string(reuse ? "reused session" : "new session") +
                 (state.range(1) ? " h2mux" : " smux"));
  shared->Close();
}
BENCHMARK(TimeToFirstByte)->ArgsProduct({{1, 0}, {1, 0}})->Unit(benchmark::kMicrosecond)->Iterations(200);

void Bulk16MiB(benchmark::State& state) {
  bool mux = state.range(0) == 1;
  auto p = proxy(mux ? "{\"enabled\":true,\"protocol\":\"h2mux\"}" : "");
  std::vector<uint8_t> buf(1 << 16);
  for (auto _ : state) {
    Metadata m = target();
    auto c = p->DialContext(runtime::Background(), m);
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      break;
    }
    uint8_t b = 'b';
    (*c)->Write(std::span<const uint8_t>(&b, 1));
    size_t got = 0;
    for (;;) {
      auto r = (*c)->Read(buf);
      // Bytes are added before the error is looked at, so data returned together with the end of
      // the stream still counts.
      got += r.n;
      if (r.err) break;
    }
    if (got != kBulk) state.SkipWithError("short transfer");
    (*c)->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  state.SetLabel(mux ? "h2mux" : "no mux");
  p->Close();
}
BENCHMARK(Bulk16MiB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
