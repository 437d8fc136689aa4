// Latency to the first byte through restls: one quaylet-fetch process per
// iteration fetching a 64-byte body, so each run is a dial, a handshake
// relayed to openssl s_server (TLS 1.3 or 1.2), the Shadowsocks request and
// the first answer. Rows: restls under the default script (whose first
// record waits for the server's answer before the rest of the request goes
// out), restls under a script that never waits, Shadowsocks inside TLS 1.3
// without restls (the ShadowTLS v3 test relay, also a Python hop in front of
// openssl s_server) and plain Shadowsocks. Process start-up is in every row.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "bench_peers.h"
#include "process_bench.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;

struct Bed : bench::PeersBed {
  uint16_t ss = pp::FreePort(), tls12 = pp::FreePort(), tls13 = pp::FreePort(), restls12 = pp::FreePort(),
           restls13 = pp::FreePort(), stV3 = pp::FreePort();

  Bed() : PeersBed(ORIGIN_SCRIPT) {
    start("ss",
          {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss), "-k", "testpass", "-m", "aes-128-gcm"},
          ss);
    start("tls12",
          {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(tls12), "-cert", pki.cert, "-key",
           pki.key, "-www", "-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
          tls12);
    start("tls13",
          {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(tls13), "-cert", pki.cert, "-key",
           pki.key, "-www", "-tls1_3"},
          tls13);
    start("restls12",
          {"/usr/bin/python3", RESTLS_SCRIPT, std::to_string(restls12), std::to_string(tls12),
           std::to_string(ss), "rlpass"},
          restls12);
    start("restls13",
          {"/usr/bin/python3", RESTLS_SCRIPT, std::to_string(restls13), std::to_string(tls13),
           std::to_string(ss), "rlpass"},
          restls13);
    start("st-v3",
          {"/usr/bin/python3", RELAY_SCRIPT, std::to_string(stV3), std::to_string(tls13), std::to_string(ss),
           "3", "stpass"},
          stV3);
    Started();
  }
  std::string request(uint16_t port, const std::string& plugin) const {
    return "{\"url\":\"http://127.0.0.1:" + std::to_string(originHttp) +
           "/big?n=64\",\"allowHttpSubscription\":true,\"timeoutMs\":20000,\"proxy\":{\"type\":\"ss\","
           "\"name\":"
           "\"s\",\"server\":\"127.0.0.1\",\"port\":" +
           std::to_string(port) + ",\"cipher\":\"aes-128-gcm\",\"password\":\"testpass\"" + plugin + "}}";
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

void runTimed(benchmark::State& state, uint16_t port, const std::string& plugin) {
  bench::RunProcessTimed(state, {{QUAYLET_FETCH_PATH},
                                 bed().request(port, plugin),
                                 {{"SSL_CERT_FILE", bed().pki.caCert}},
                                 0,
                                 "\"ok\":true",
                                 0});
}

std::string restls(const char* hint, const char* script) {
  std::string s =
      R"(,"plugin":"restls","plugin-opts":{"host":"localhost","password":"rlpass","version-hint":")" +
      std::string(hint) + "\"";
  if (*script) s += R"(,"restls-script":")" + std::string(script) + "\"";
  return s + "}";
}

void BM_Plain(benchmark::State& s) {
  runTimed(s, bed().ss, "");
}
void BM_ShadowTLSV3(benchmark::State& s) {
  runTimed(s, bed().stV3,
           R"(,"plugin":"shadow-tls","plugin-opts":{"host":"localhost","password":"stpass","version":3})");
}
void BM_RestlsTls13DefaultScript(benchmark::State& s) {
  runTimed(s, bed().restls13, restls("tls13", ""));
}
void BM_RestlsTls13NoWait(benchmark::State& s) {
  runTimed(s, bed().restls13, restls("tls13", "250?100,350~100,600~100"));
}
void BM_RestlsTls12DefaultScript(benchmark::State& s) {
  runTimed(s, bed().restls12, restls("tls12", ""));
}

#define FETCH_BENCH(f) ZANTOR_PROCESS_BENCH(f, 3)
FETCH_BENCH(BM_Plain);
FETCH_BENCH(BM_ShadowTLSV3);
FETCH_BENCH(BM_RestlsTls13DefaultScript);
FETCH_BENCH(BM_RestlsTls13NoWait);
FETCH_BENCH(BM_RestlsTls12DefaultScript);

}  // namespace
