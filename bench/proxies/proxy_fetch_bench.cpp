// quaylet-fetch against curl -x, one 16 MiB body per run, through the same
// local proxies. Each benchmark runs whole processes; read the medians.
// curl 7.88 cannot speak HTTP/2 to a proxy, so its run through nghttpx uses
// HTTP/1.1 over TLS to the same listener.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>

#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
constexpr int kBody = 16 << 20;

struct Bed {
  pp::ScratchDir dir;
  pp::Pki pki;
  uint16_t origin = pp::FreePort(), originTls = pp::FreePort(), tinyproxy = pp::FreePort(),
           nghttpx = pp::FreePort();
  std::vector<pp::DaemonPtr> daemons;

  Bed() {
    pki = pp::MakePki(dir);
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{"/usr/bin/python3", ORIGIN_SCRIPT, std::to_string(origin),
                                 std::to_string(originTls), pki.cert, pki.key},
        dir.File("origin.log")));
    dir.Write("tinyproxy.conf",
              "Port " + std::to_string(tinyproxy) +
                  "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nLogLevel Warning\nPidFile \"" +
                  dir.File("tp.pid") + "\"\nBasicAuth user pass\nConnectPort " + std::to_string(origin) +
                  "\n");
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{pp::FindProgram("tinyproxy"), "-d", "-c", dir.File("tinyproxy.conf")},
        dir.File("tinyproxy.log")));
    daemons.push_back(std::make_unique<pp::Daemon>(
        std::vector<std::string>{pp::FindProgram("nghttpx"), "--conf=/dev/null", "--http2-proxy",
                                 "-f127.0.0.1," + std::to_string(nghttpx),
                                 "-b127.0.0.1," + std::to_string(tinyproxy), "--no-ocsp", "--workers=1",
                                 pki.key, pki.cert},
        dir.File("nghttpx.log")));
    if (!pp::WaitTcp(origin) || !pp::WaitTcp(tinyproxy) || !pp::WaitTcp(nghttpx)) {
      throw std::runtime_error("peers did not start");
    }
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
  for (auto _ : state) {
    auto r = pp::Run(argv, input, {{"SSL_CERT_FILE", bed().pki.caCert}});
    if (r.exitCode != 0 || r.out.size() < size_t(kBody) / 2) {
      state.SkipWithError("run failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(r.wall).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBody);
}

std::string request(const std::string& proxy) {
  return "{\"url\":\"" + bed().url() +
         "\",\"allowHttpSubscription\":true,\"timeoutMs\":60000,\"maxBodyBytes\":" + std::to_string(kBody) +
         ",\"proxy\":" + proxy + "}";
}

void BM_Quaylet_Tinyproxy_H1(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH},
           request("{\"type\":\"http\",\"name\":\"p\",\"server\":\"127.0.0.1\",\"port\":" +
                   std::to_string(bed().tinyproxy) + ",\"username\":\"user\",\"password\":\"pass\"}"));
}
void BM_Curl_Tinyproxy_H1(benchmark::State& state) {
  runTimed(state,
           {pp::FindProgram("curl"), "-s", "-p", "-x",
            "http://user:pass@127.0.0.1:" + std::to_string(bed().tinyproxy), bed().url()},
           "");
}
void BM_Quaylet_Nghttpx_H2(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH},
           request("{\"type\":\"http\",\"name\":\"p\",\"server\":\"127.0.0.1\",\"port\":" +
                   std::to_string(bed().nghttpx) +
                   ",\"tls\":true,\"alpn\":[\"h2\"],\"username\":\"user\",\"password\":\"pass\"}"));
}
void BM_Curl_Nghttpx_TLS_H1(benchmark::State& state) {
  runTimed(state,
           {pp::FindProgram("curl"), "-s", "-p", "--proxy-cacert", bed().pki.caCert, "-x",
            "https://user:pass@127.0.0.1:" + std::to_string(bed().nghttpx), bed().url()},
           "");
}
// The same body without a proxy: what the fetch itself costs.
void BM_Quaylet_Direct(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH}, request("{\"type\":\"direct\",\"name\":\"d\"}"));
}
void BM_Curl_Direct(benchmark::State& state) {
  runTimed(state, {pp::FindProgram("curl"), "-s", bed().url()}, "");
}

#define PROXY_BENCH(f) \
  BENCHMARK(f)->UseManualTime()->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true)
PROXY_BENCH(BM_Quaylet_Tinyproxy_H1);
PROXY_BENCH(BM_Curl_Tinyproxy_H1);
PROXY_BENCH(BM_Quaylet_Nghttpx_H2);
PROXY_BENCH(BM_Curl_Nghttpx_TLS_H1);
PROXY_BENCH(BM_Quaylet_Direct);
PROXY_BENCH(BM_Curl_Direct);

}  // namespace
