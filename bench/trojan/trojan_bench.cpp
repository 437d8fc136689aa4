// Two comparisons in one run; read the medians.
// - Whole processes, one 16 MiB body each: quaylet-fetch through trojan-gfw
//   against trojan-gfw's own client (a local SOCKS5 front) driven by curl
//   --socks5-hostname, through the same trojan-gfw server to the same origin.
// - The TLS layer: bulk 16 KiB writes through StreamTLSConn with the
//   "chrome" preset against the standard client, each over TCP on
//   127.0.0.1 to a libssl server that reads and discards.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include "bench_peers.h"
#include "component/tls/stream.h"
#include "platform/net/tcp.h"
#include "platform/utls/test_support.h"
#include "process_bench.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
constexpr int kBody = 16 << 20;

struct Bed : bench::PeersBed {
  uint16_t server = pp::FreePort(), client = pp::FreePort();

  Bed() : PeersBed(ORIGIN_SCRIPT) {
    StartTrojanGfw(server, client, "trojanpass");
    Started();
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

void runTimed(benchmark::State& state, const std::vector<std::string>& argv, const std::string& input) {
  bench::RunProcessTimed(state,
                         {argv, input, {{"SSL_CERT_FILE", bed().pki.caCert}}, size_t(kBody) / 2, "", kBody});
}

void BM_Quaylet_TrojanGfw(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH},
           bench::FetchRequest(bed().BigUrl(kBody),
                               "{\"type\":\"trojan\",\"name\":\"t\",\"server\":\"127.0.0.1\",\"port\":" +
                                   std::to_string(bed().server) +
                                   ",\"password\":\"trojanpass\",\"sni\":\"localhost\"}",
                               kBody));
}
void BM_TrojanClient_Curl(benchmark::State& state) {
  runTimed(state,
           {pp::FindProgram("curl"), "-s", "--socks5-hostname", "127.0.0.1:" + std::to_string(bed().client),
            bed().BigUrl(kBody)},
           "");
}

#define PROCESS_BENCH(f) ZANTOR_PROCESS_BENCH(f, 7)
PROCESS_BENCH(BM_Quaylet_TrojanGfw);
PROCESS_BENCH(BM_TrojanClient_Curl);

// ---------------------------------------------------------------- TLS layer

namespace ut = zantor::platform::utls::testing;

void recordLayer(benchmark::State& state, const std::string& preset) {
  auto leaf = ut::MakeCert({});
  auto [conn, fd] = ut::SocketPair();
  ut::SslServer srv(
      fd, leaf, nullptr, [](SSL_CTX* ctx) { SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256"); },
      [](SSL* ssl) {
        char buf[65536];
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
      });
  zantor::component::tls::TLSConfig cfg;
  cfg.Host = "localhost";
  cfg.SkipCertVerify = true;
  cfg.ClientFingerprint = preset;
  auto tc = zantor::component::tls::StreamTLSConn(zantor::runtime::Background(), conn, cfg);
  if (!tc) {
    state.SkipWithError(tc.error().Text().c_str());
    return;
  }
  std::vector<uint8_t> chunk(16384, 'x');
  for (auto _ : state) {
    if ((*tc)->Write(chunk).err) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk.size()));
  (*tc)->Close();
  srv.Join();
}

void BM_TLSLayer_Standard(benchmark::State& state) {
  recordLayer(state, "");
}
void BM_TLSLayer_PresetChrome(benchmark::State& state) {
  recordLayer(state, "chrome");
}
BENCHMARK(BM_TLSLayer_Standard)->MinTime(1.0);
BENCHMARK(BM_TLSLayer_PresetChrome)->MinTime(1.0);

}  // namespace
