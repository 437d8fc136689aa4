// quaylet-fetch through the Lua backend adapter (aes-256-cfb; the Python
// lightsword test server) against ss-local + curl --socks5-hostname through
// ss-server with aes-256-cfb (a server of the same cipher family), and the
// ss adapter through that server for the fetch's own share; one 16 MiB body
// per run. The Lua side calls its script once per 64 KiB.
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
  uint16_t origin = pp::FreePort(), originTls = pp::FreePort(), lua = pp::FreePort(), ss = pp::FreePort(),
           local = pp::FreePort();
  std::vector<pp::DaemonPtr> daemons;

  Bed() {
    pki = pp::MakePki(dir);
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{"/usr/bin/python3", ORIGIN_SCRIPT, std::to_string(origin),
                                 std::to_string(originTls), pki.cert, pki.key},
        dir.File("origin.log")));
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{"/usr/bin/python3", LIGHTSWORD_SERVER, std::to_string(lua), "aes-256-cfb",
                                 "testpass"},
        dir.File("lightsword.log")));
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{pp::FindProgram("ss-server"), "-s", "127.0.0.1", "-p", std::to_string(ss), "-k",
                                 "testpass", "-m", "aes-256-cfb"},
        dir.File("ss-server.log")));
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{pp::FindProgram("ss-local"), "-s", "127.0.0.1", "-p", std::to_string(ss), "-l",
                                 std::to_string(local), "-b", "127.0.0.1", "-k", "testpass", "-m", "aes-256-cfb"},
        dir.File("ss-local.log")));
    if (!pp::WaitTcp(origin) || !pp::WaitTcp(lua) || !pp::WaitTcp(ss) || !pp::WaitTcp(local))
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

void BM_Quaylet_Lua_Aes256Cfb(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH},
           bench::FetchRequest(bed().url(),
                               "{\"type\":\"lua\",\"name\":\"l\",\"server\":\"127.0.0.1\",\"port\":" +
                                   std::to_string(bed().lua) + ",\"password\":\"testpass\"}",
                               kBody));
}
// The fetch's own share: the same request through the ss adapter and
// ss-server, same cipher.
void BM_Quaylet_SsServer_Aes256Cfb(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH},
           bench::FetchRequest(bed().url(),
                               "{\"type\":\"ss\",\"name\":\"s\",\"server\":\"127.0.0.1\",\"port\":" +
                                   std::to_string(bed().ss) + ",\"cipher\":\"aes-256-cfb\",\"password\":\"testpass\"}",
                               kBody));
}
void BM_Curl_SsLocal_Aes256Cfb(benchmark::State& state) {
  runTimed(state,
           {pp::FindProgram("curl"), "-s", "--socks5-hostname", "127.0.0.1:" + std::to_string(bed().local),
            bed().url()},
           "");
}

ZANTOR_PROCESS_BENCH(BM_Quaylet_Lua_Aes256Cfb, 7);
ZANTOR_PROCESS_BENCH(BM_Quaylet_SsServer_Aes256Cfb, 7);
ZANTOR_PROCESS_BENCH(BM_Curl_SsLocal_Aes256Cfb, 7);

}  // namespace
