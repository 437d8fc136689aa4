// quaylet-fetch against curl -x, one 16 MiB body per run, through the same
// local proxies (and the trusttunnel adapter against the http adapter's
// HTTP/2 CONNECT through nghttpx). Each benchmark runs whole processes; read the medians.
// curl 7.88 cannot speak HTTP/2 to a proxy, so its run through nghttpx uses
// HTTP/1.1 over TLS to the same listener.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>

#include "bench_peers.h"
#include "process_bench.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
constexpr int kBody = 16 << 20;

struct Bed : bench::PeersBed {
  uint16_t tinyproxy = pp::FreePort(), nghttpx = pp::FreePort();

  Bed() : PeersBed(ORIGIN_SCRIPT) {
    dir.Write("tinyproxy.conf",
              "Port " + std::to_string(tinyproxy) +
                  "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nLogLevel Warning\nPidFile \"" +
                  dir.File("tp.pid") + "\"\nBasicAuth user pass\nConnectPort " + std::to_string(originHttp) +
                  "\n");
    start("tinyproxy", {"tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")}, tinyproxy);
    start("nghttpx",
          {"nghttpx", "--conf=/dev/null", "--http2-proxy", "-f127.0.0.1," + std::to_string(nghttpx),
           "-b127.0.0.1," + std::to_string(tinyproxy), "--no-ocsp", "--workers=1", pki.key, pki.cert},
          nghttpx);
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

std::string request(const std::string& proxy) {
  return bench::FetchRequest(bed().BigUrl(kBody), proxy, kBody);
}

void BM_Quaylet_Tinyproxy_H1(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH},
           request("{\"type\":\"http\",\"name\":\"p\",\"server\":\"127.0.0.1\",\"port\":" +
                   std::to_string(bed().tinyproxy) + ",\"username\":\"user\",\"password\":\"pass\"}"));
}
void BM_Curl_Tinyproxy_H1(benchmark::State& state) {
  runTimed(state,
           {pp::FindProgram("curl"), "-s", "-p", "-x",
            "http://user:pass@127.0.0.1:" + std::to_string(bed().tinyproxy), bed().BigUrl(kBody)},
           "");
}
void BM_Quaylet_Nghttpx_H2(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH},
           request("{\"type\":\"http\",\"name\":\"p\",\"server\":\"127.0.0.1\",\"port\":" +
                   std::to_string(bed().nghttpx) +
                   ",\"tls\":true,\"alpn\":[\"h2\"],\"username\":\"user\",\"password\":\"pass\"}"));
}
// The same HTTP/2 CONNECT through the same pair, as a TrustTunnel tunnel:
// the client's extra bookkeeping (pool, tunnel outcome) against the http
// adapter's.
void BM_Quaylet_Nghttpx_TrustTunnel(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH},
           request("{\"type\":\"trusttunnel\",\"name\":\"t\",\"server\":\"127.0.0.1\",\"port\":" +
                   std::to_string(bed().nghttpx) + ",\"username\":\"user\",\"password\":\"pass\"}"));
}
void BM_Curl_Nghttpx_TLS_H1(benchmark::State& state) {
  runTimed(state,
           {pp::FindProgram("curl"), "-s", "-p", "--proxy-cacert", bed().pki.caCert, "-x",
            "https://user:pass@127.0.0.1:" + std::to_string(bed().nghttpx), bed().BigUrl(kBody)},
           "");
}
// The same body without a proxy: what the fetch itself costs.
void BM_Quaylet_Direct(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH}, request("{\"type\":\"direct\",\"name\":\"d\"}"));
}
void BM_Curl_Direct(benchmark::State& state) {
  runTimed(state, {pp::FindProgram("curl"), "-s", bed().BigUrl(kBody)}, "");
}

#define PROXY_BENCH(f) ZANTOR_PROCESS_BENCH(f, 7)
PROXY_BENCH(BM_Quaylet_Tinyproxy_H1);
PROXY_BENCH(BM_Curl_Tinyproxy_H1);
PROXY_BENCH(BM_Quaylet_Nghttpx_H2);
PROXY_BENCH(BM_Quaylet_Nghttpx_TrustTunnel);
PROXY_BENCH(BM_Curl_Nghttpx_TLS_H1);
PROXY_BENCH(BM_Quaylet_Direct);
PROXY_BENCH(BM_Curl_Direct);

}  // namespace
