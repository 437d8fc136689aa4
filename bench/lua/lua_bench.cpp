// quaylet-fetch through the Lua backend adapter (aes-256-cfb; the Python
// lightsword test server) against ss-local + curl --socks5-hostname through
// ss-server with aes-256-cfb (a server of the same cipher family), and the
// ss adapter through that server for the fetch's own share; one 16 MiB body
// per run. The Lua side calls its script once per 64 KiB.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "bench_peers.h"
#include "process_bench.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
constexpr int kBody = 16 << 20;

struct Bed : bench::PeersBed {
  uint16_t lua = pp::FreePort(), ss = pp::FreePort(), local = pp::FreePort();

  Bed() : PeersBed(ORIGIN_SCRIPT) {
    start("lightsword",
          {"/usr/bin/python3", LIGHTSWORD_SERVER, std::to_string(lua), "aes-256-cfb", "testpass"}, lua);
    StartShadowsocks(ss, local, "testpass", "aes-256-cfb");
    Started();
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

void runTimed(benchmark::State& state, const std::vector<std::string>& argv, const std::string& input) {
  bench::RunProcessTimed(state, {argv, input, {}, size_t(kBody) / 2, "", kBody});
}

void BM_Quaylet_Lua_Aes256Cfb(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH},
           bench::FetchRequest(bed().BigUrl(kBody),
                               "{\"type\":\"lua\",\"name\":\"l\",\"server\":\"127.0.0.1\",\"port\":" +
                                   std::to_string(bed().lua) + ",\"password\":\"testpass\"}",
                               kBody));
}
// The fetch's own share: the same request through the ss adapter and
// ss-server, same cipher.
void BM_Quaylet_SsServer_Aes256Cfb(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH},
           bench::FetchRequest(bed().BigUrl(kBody),
                               "{\"type\":\"ss\",\"name\":\"s\",\"server\":\"127.0.0.1\",\"port\":" +
                                   std::to_string(bed().ss) +
                                   ",\"cipher\":\"aes-256-cfb\",\"password\":\"testpass\"}",
                               kBody));
}
void BM_Curl_SsLocal_Aes256Cfb(benchmark::State& state) {
  runTimed(state,
           {pp::FindProgram("curl"), "-s", "--socks5-hostname", "127.0.0.1:" + std::to_string(bed().local),
            bed().BigUrl(kBody)},
           "");
}

ZANTOR_PROCESS_BENCH(BM_Quaylet_Lua_Aes256Cfb, 7);
ZANTOR_PROCESS_BENCH(BM_Quaylet_SsServer_Aes256Cfb, 7);
ZANTOR_PROCESS_BENCH(BM_Curl_SsLocal_Aes256Cfb, 7);

}  // namespace
