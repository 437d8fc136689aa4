// quaylet-fetch through ss-server (aes-128-gcm) against ss-local + curl
// --socks5-hostname through the same server, one 16 MiB body per run.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "bench_peers.h"
#include "process_bench.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
// 16 << 20 is 16777216 bytes. Both rows fetch this same size, so their times can be compared
// directly.
constexpr int kBody = 16 << 20;

struct Bed : bench::PeersBed {
  uint16_t server = pp::FreePort(), local = pp::FreePort();

  // Both ports already hold values here, because member initializers run before the constructor
  // body. The password and cipher must match those in the proxy JSON of the quaylet-fetch row
  // below.
  Bed() : PeersBed(ORIGIN_SCRIPT) {
    StartShadowsocks(server, local, "testpass", "aes-128-gcm");
    Started();
  }
};

// Built on the first call and then shared, so both rows go through the same ss-server.
Bed& bed() {
  static Bed b;
  return b;
}

void runTimed(benchmark::State& state, const std::vector<std::string>& argv, const std::string& input) {
  bench::RunProcessTimed(state, {argv, input, {}, size_t(kBody) / 2, "", kBody});
}

void BM_Quaylet_SsServer_Aes128Gcm(benchmark::State& state) {
  // The proxy entry names ss-server's own port, so this process does the Shadowsocks work itself
  // and ss-local takes no part.
  runTimed(state, {QUAYLET_FETCH_PATH},
           bench::FetchRequest(bed().BigUrl(kBody),
                               "{\"type\":\"ss\",\"name\":\"s\",\"server\":\"127.0.0.1\",\"port\":" +
                                   std::to_string(bed().server) +
                                   ",\"cipher\":\"aes-128-gcm\",\"password\":\"testpass\"}",
                               kBody));
}
void BM_Curl_SsLocal_Aes128Gcm(benchmark::State& state) {
  // curl speaks only SOCKS5 here and ss-local does the encryption in a separate process.
  // Everything curl needs is in its arguments, hence the empty input.
  runTimed(state,
           {pp::FindProgram("curl"), "-s", "--socks5-hostname", "127.0.0.1:" + std::to_string(bed().local),
            bed().BigUrl(kBody)},
           "");
}

#define SS_BENCH(f) ZANTOR_PROCESS_BENCH(f, 7)
SS_BENCH(BM_Quaylet_SsServer_Aes128Gcm);
SS_BENCH(BM_Curl_SsLocal_Aes128Gcm);

}  // namespace
