// One QUIC handshake of our client against one TCP connection plus a TLS
// 1.3 handshake (our TLS client) to the same host: the quic-go test helper
// takes both on one address, with the same certificate and ALPN. Each
// iteration dials, completes the handshake and closes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <filesystem>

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
  std::unique_ptr<peers::Daemon> daemon;
  uint16_t port = 0;
  std::string error;

  Helper() {
    std::string gopath = dir.Path() + "/go";
    std::string src = gopath + "/src/qpeer";
    std::string bin = dir.File("qpeer");
    peers::RunOptions opts;
    opts.env = {{"GOPATH", gopath + ":/usr/share/gocode"}, {"GO111MODULE", "off"}, {"GOCACHE", QPEER_CACHE},
                {"GOFLAGS", "-mod=mod"}};
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(QPEER_CACHE);
    std::filesystem::copy_file(std::string(QPEER_SOURCE) + "/main.go", src + "/main.go");
    auto run = peers::Run({peers::FindProgram("go"), "build", "-o", bin, "qpeer"}, opts);
    if (run.exitCode != 0) {
      error = "go build failed: " + run.out + run.err;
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
BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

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
BENCHMARK(BM_TcpTls13Handshake)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zantor
