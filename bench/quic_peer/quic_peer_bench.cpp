// One QUIC handshake of our client against one TCP connection plus a TLS
// 1.3 handshake (our TLS client) to the same host: the quic-go test helper
// takes both on one address, with the same certificate and ALPN. Each
// iteration dials, completes the handshake and closes. Then a 16 MiB HTTP/3
// GET from the helper's HTTP/3 server: our client (dial included) against
// the helper's own quic-go client, whose time includes its process start.
// The handshakes count the CPU time of the whole process: the connection's
// own task does much of the work.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <filesystem>

#include "h3_get.h"
#include "peers.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "platform/quic/connection.h"
#include "platform/utls/conn.h"

namespace zantor {
namespace {

using namespace std::chrono_literals;
namespace quic = platform::quic;
namespace utls = platform::utls;
namespace net = platform::net;

struct Helper {
  peers::ScratchDir dir;
  std::unique_ptr<peers::TestPKI> pki;
  std::unique_ptr<peers::Daemon> daemon, h3;
  uint16_t port = 0, h3Port = 0;
  std::string bin, error;

  Helper() {
    bin = QPEER;  // tests/peers/qpeer, built with the benchmark
    if (!std::filesystem::exists(bin)) {
      error = "the quic-go peer " + bin + " was not built";
      return;
    }
    pki = std::make_unique<peers::TestPKI>(dir.Path());
    peers::LeafRequest lr;
    lr.dnsNames = {"localhost"};
    lr.ipAddresses = {"127.0.0.1"};
    auto leaf = pki->Leaf("qpeer", lr);
    port = peers::FreePort(SOCK_DGRAM);
    daemon = std::make_unique<peers::Daemon>(
        std::vector<std::string>{bin, "-addr", "127.0.0.1:" + std::to_string(port), "-cert", leaf.cert, "-key",
                                 leaf.key, "-tcp"},
        dir.File("qpeer.log"));
    if (!peers::WaitUdp(port) || !peers::WaitTcp(port)) error = "the helper did not start: " + daemon->Log();
    h3Port = peers::FreePort(SOCK_DGRAM);
    h3 = std::make_unique<peers::Daemon>(
        std::vector<std::string>{bin, "-addr", "127.0.0.1:" + std::to_string(h3Port), "-cert", leaf.cert, "-key",
                                 leaf.key, "-h3"},
        dir.File("qpeer-h3.log"));
    if (!peers::WaitUdp(h3Port)) error = "the HTTP/3 helper did not start: " + h3->Log();
  }
};

Helper& helper() {
  static Helper h;
  return h;
}

utls::Config TlsConfig() {
  utls::Config c;
  c.serverName = "localhost";
  c.nextProtos = {"qtest"};
  c.insecureSkipVerify = true;
  return c;
}

void BM_QuicHandshake(benchmark::State& state) {
  auto& h = helper();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  auto remote = *net::AddrPort::Parse("127.0.0.1:" + std::to_string(h.port));
  for (auto _ : state) {
    auto pc = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!pc) return state.SkipWithError("udp socket");
    quic::Config cfg;
    cfg.tls = TlsConfig();
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 10s);
    auto c = quic::Connection::Dial(ctx, *pc, remote, cfg);
    cancel();
    if (!c) return state.SkipWithError(c.error().Text().c_str());
    (*c)->CloseWithError(0, "");
  }
}
BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The dial alone: until Dial returns with the handshake complete. The
// close, which waits for the connection's tasks to end, is left out.
void BM_QuicDialOnly(benchmark::State& state) {
  auto& h = helper();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  auto remote = *net::AddrPort::Parse("127.0.0.1:" + std::to_string(h.port));
  for (auto _ : state) {
    auto pc = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!pc) return state.SkipWithError("udp socket");
    quic::Config cfg;
    cfg.tls = TlsConfig();
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 10s);
    auto c = quic::Connection::Dial(ctx, *pc, remote, cfg);
    cancel();
    if (!c) return state.SkipWithError(c.error().Text().c_str());
    state.PauseTiming();
    (*c)->CloseWithError(0, "");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_QuicDialOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_TcpTls13Handshake(benchmark::State& state) {
  auto& h = helper();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  auto remote = *net::AddrPort::Parse("127.0.0.1:" + std::to_string(h.port));
  for (auto _ : state) {
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 10s);
    auto tcp = net::DialTcp(ctx, remote);
    if (!tcp) {
      cancel();
      return state.SkipWithError(tcp.error().Text().c_str());
    }
    auto cfg = TlsConfig();
    cfg.minVersion = cfg.maxVersion = 0x0304;
    auto tc = utls::UConn::UClient(*tcp, cfg, utls::HelloID{});
    auto err = tc->Handshake(ctx);
    cancel();
    if (err) return state.SkipWithError(err.Text().c_str());
    tc->Close();
  }
}
BENCHMARK(BM_TcpTls13Handshake)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

constexpr uint64_t kBody = 16 << 20;

void BM_H3Get16MiB(benchmark::State& state) {
  auto& h = helper();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  for (auto _ : state) {
    auto err = bench::H3GetOnce(h.h3Port, kBody);
    if (!err.empty()) return state.SkipWithError(err.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBody));
}
BENCHMARK(BM_H3Get16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_H3Get16MiBQuicGoClient(benchmark::State& state) {
  auto& h = helper();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  std::string url = "https://127.0.0.1:" + std::to_string(h.h3Port) + "/size/" + std::to_string(kBody);
  for (auto _ : state) {
    auto r = peers::Run({h.bin, "-get", url}, {});
    if (r.exitCode != 0 || r.out != std::to_string(kBody) + "\n") return state.SkipWithError(r.err.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBody));
}
BENCHMARK(BM_H3Get16MiBQuicGoClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace zantor
