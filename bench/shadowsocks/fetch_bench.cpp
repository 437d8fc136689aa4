// quaylet-fetch through ss-server (aes-128-gcm) against ss-local + curl
// --socks5-hostname through the same server, one 16 MiB body per run.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "process_bench.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
constexpr int kBody = 16 << 20;

struct Bed {
  pp::ScratchDir dir;
  pp::Pki pki;
  uint16_t origin = pp::FreePort(), originTls = pp::FreePort(), server = pp::FreePort(),
           local = pp::FreePort();
  std::vector<pp::DaemonPtr> daemons;

  Bed() {
    pki = pp::MakePki(dir);
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{"/usr/bin/python3", ORIGIN_SCRIPT, std::to_string(origin),
                                 std::to_string(originTls), pki.cert, pki.key},
        dir.File("origin.log")));
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{pp::FindProgram("ss-server"), "-s", "127.0.0.1", "-p",
                                 std::to_string(server), "-k", "testpass", "-m", "aes-128-gcm"},
        dir.File("ss-server.log")));
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{pp::FindProgram("ss-local"), "-s", "127.0.0.1", "-p", std::to_string(server),
                                 "-l", std::to_string(local), "-b", "127.0.0.1", "-k", "testpass", "-m",
                                 "aes-128-gcm"},
        dir.File("ss-local.log")));
    if (!pp::WaitTcp(origin) || !pp::WaitTcp(server) || !pp::WaitTcp(local))
      throw std::runtime_error("peers did not start");
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(origin) + "/big?n=" + std::to_string(kBody);
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

void runTimed(benchmark::State& state, const std::vector<std::string>& argv, const std::string& input) {
  bench::RunProcessTimed(state, {argv, input, {}, size_t(kBody) / 2, "", kBody});
}

void BM_Quaylet_SsServer_Aes128Gcm(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH},
           bench::FetchRequest(bed().url(),
                               "{\"type\":\"ss\",\"name\":\"s\",\"server\":\"127.0.0.1\",\"port\":" +
                                   std::to_string(bed().server) +
                                   ",\"cipher\":\"aes-128-gcm\",\"password\":\"testpass\"}",
                               kBody));
}
void BM_Curl_SsLocal_Aes128Gcm(benchmark::State& state) {
  runTimed(state,
           {pp::FindProgram("curl"), "-s", "--socks5-hostname", "127.0.0.1:" + std::to_string(bed().local),
            bed().url()},
           "");
}

#define SS_BENCH(f) ZANTOR_PROCESS_BENCH(f, 7)
SS_BENCH(BM_Quaylet_SsServer_Aes128Gcm);
SS_BENCH(BM_Curl_SsLocal_Aes128Gcm);

}  // namespace
