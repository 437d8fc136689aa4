// quaylet-fetch through ss-server (aes-128-gcm), one 16 MiB body per run:
// plain, and behind each plug-in's server (obfs-server http and tls,
// ss-v2ray-plugin websocket, the ShadowTLS test relay v2 and v3 in front of
// openssl s_server). The difference to the plain row is what the plug-in's
// framing (and, for the relay, a Python hop) costs.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "bench_peers.h"
#include "process_bench.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
constexpr int kBody = 16 << 20;

// The obfs and websocket rows each have an ss-server of their own with the plug-in attached, while
// both ShadowTLS relays are given the port of the plain one. The bytes of a relay row therefore
// end at the same ss-server as the plain row.
struct Bed : bench::PeersBed {
  uint16_t ss = pp::FreePort(), obfsHttp = pp::FreePort(), obfsTls = pp::FreePort(), v2ws = pp::FreePort(),
           tls12 = pp::FreePort(), tls13 = pp::FreePort(), stV2 = pp::FreePort(), stV3 = pp::FreePort();

  std::vector<std::string> ssServer(uint16_t port) {
    return {"ss-server", "-s",       "127.0.0.1", "-p",         std::to_string(port),
            "-k",        "testpass", "-m",        "aes-128-gcm"};
  }
  // Extends the plain command line instead of repeating it, so cipher and password stay equal in
  // every row and only the plug-in differs. With a plug-in, the port given by -p is the one the
  // plug-in listens on. Several options in opts are separated by semicolons, as in
  // "server;path=/ws".
  std::vector<std::string> withPlugin(uint16_t port, const std::string& plugin, const std::string& opts) {
    auto v = ssServer(port);
    v.insert(v.end(), {"--plugin", plugin, "--plugin-opts", opts});
    return v;
  }

  Bed() : PeersBed(ORIGIN_SCRIPT) {
    start("ss", ssServer(ss), ss);
    start("obfs-http", withPlugin(obfsHttp, "obfs-server", "obfs=http"), obfsHttp);
    start("obfs-tls", withPlugin(obfsTls, "obfs-server", "obfs=tls"), obfsTls);
    start("v2ws", withPlugin(v2ws, "ss-v2ray-plugin", "server;path=/ws"), v2ws);
    // The flag serves both as the name of the process and as the openssl option that fixes its TLS
    // version. The version 2 relay below is put in front of the TLS 1.2 server and the version 3
    // relay in front of the TLS 1.3 one.
    for (auto [port, flag] : {std::pair{tls12, "-tls1_2"}, std::pair{tls13, "-tls1_3"}})
      start(flag,
            {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", pki.cert, "-key",
             pki.key, "-www", flag},
            port);
    start("st-v2",
          {"/usr/bin/python3", RELAY_SCRIPT, std::to_string(stV2), std::to_string(tls12), std::to_string(ss),
           "2", "stpass"},
          stV2);
    start("st-v3",
          {"/usr/bin/python3", RELAY_SCRIPT, std::to_string(stV3), std::to_string(tls13), std::to_string(ss),
           "3", "stpass"},
          stV3);
    Started();
  }
  // The plugin text is pasted right after the password, so it must be empty or begin with a comma
  // and hold complete JSON members; the closing braces of the proxy and of the request are added
  // here. The URL asks for exactly maxBodyBytes, 16777216, so the two must change together.
  std::string request(uint16_t port, const std::string& plugin) const {
    return "{\"url\":\"http://127.0.0.1:" + std::to_string(originHttp) + "/big?n=" + std::to_string(kBody) +
           "\",\"allowHttpSubscription\":true,\"timeoutMs\":60000,\"maxBodyBytes\":" + std::to_string(kBody) +
           ",\"proxy\":{\"type\":\"ss\",\"name\":\"s\",\"server\":\"127.0.0.1\",\"port\":" +
           std::to_string(port) + ",\"cipher\":\"aes-128-gcm\",\"password\":\"testpass\"" + plugin + "}}";
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

void runTimed(benchmark::State& state, uint16_t port, const std::string& plugin) {
  // The certificate variable points at the bed's CA for the handshakes that the relays pass on to
  // openssl s_server. It is set for the other rows too, which keeps the environment the same
  // throughout.
  bench::RunProcessTimed(state, {{QUAYLET_FETCH_PATH},
                                 bed().request(port, plugin),
                                 {{"SSL_CERT_FILE", bed().pki.caCert}},
                                 size_t(kBody) / 2,
                                 "",
                                 kBody});
}

void BM_Plain(benchmark::State& s) {
  runTimed(s, bed().ss, "");
}
void BM_SimpleObfsHTTP(benchmark::State& s) {
  // The mode must agree with the obfs= option its server was started with, here http and in the
  // next row tls.
  runTimed(s, bed().obfsHttp, R"(,"plugin":"obfs","plugin-opts":{"mode":"http"})");
}
void BM_SimpleObfsTLS(benchmark::State& s) {
  runTimed(s, bed().obfsTls, R"(,"plugin":"obfs","plugin-opts":{"mode":"tls"})");
}
void BM_V2rayPluginWebsocket(benchmark::State& s) {
  // The path has to equal the path=/ws given to the server's plug-in.
  runTimed(s, bed().v2ws, R"(,"plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","path":"/ws"})");
}
void BM_ShadowTLSV2Relay(benchmark::State& s) {
  // The version and password repeat what the relay received on its command line, "2" and "stpass";
  // both sides must be changed together.
  runTimed(s, bed().stV2,
           R"(,"plugin":"shadow-tls","plugin-opts":{"host":"localhost","password":"stpass","version":2})");
}
void BM_ShadowTLSV3Relay(benchmark::State& s) {
  runTimed(s, bed().stV3,
           R"(,"plugin":"shadow-tls","plugin-opts":{"host":"localhost","password":"stpass","version":3})");
}

#define FETCH_BENCH(f) ZANTOR_PROCESS_BENCH(f, 5)
FETCH_BENCH(BM_Plain);
FETCH_BENCH(BM_SimpleObfsHTTP);
FETCH_BENCH(BM_SimpleObfsTLS);
FETCH_BENCH(BM_V2rayPluginWebsocket);
FETCH_BENCH(BM_ShadowTLSV2Relay);
FETCH_BENCH(BM_ShadowTLSV3Relay);

}  // namespace
