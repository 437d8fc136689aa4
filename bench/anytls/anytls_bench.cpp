// Two comparisons in one run; read the medians.
// - Whole processes, one 16 MiB body each: quaylet-fetch through the
//   AnyTLS Go test server against trojan-gfw's client (a local SOCKS5
//   front) driven by curl --socks5-hostname through trojan-gfw's server,
//   both to the same origin.
// - Opening a stream: on the idle session a closed stream left (reuse)
//   against a fresh session each time (TCP, TLS and the preface).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>

#include "adapter/parser.h"
#include "bench_peers.h"
#include "platform/json/reader.h"
#include "process_bench.h"
#include "process_run.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
constexpr int kBody = 16 << 20;

struct Bed : bench::PeersBed {
  uint16_t anytls = pp::FreePort(), server = pp::FreePort(), client = pp::FreePort();

  Bed() : PeersBed(ORIGIN_SCRIPT) {
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    start("anytls",
          {ANYTLSPEER_BIN, "-listen", "127.0.0.1:" + std::to_string(anytls), "-password", "benchpass",
           "-cert", pki.cert, "-key", pki.key},
          anytls);
    StartTrojanGfw(server, client, "benchpass");
    Started();
  }
  std::string proxy() const {
    return R"({"type":"anytls","name":"a","server":"127.0.0.1","sni":"localhost","password":"benchpass","port":)" +
           std::to_string(anytls) + "}";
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

void BM_Quaylet_AnyTLS(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH}, bench::FetchRequest(bed().BigUrl(kBody), bed().proxy(), kBody));
}
void BM_TrojanClient_Curl(benchmark::State& state) {
  runTimed(state,
           {pp::FindProgram("curl"), "-s", "--socks5-hostname", "127.0.0.1:" + std::to_string(bed().client),
            bed().BigUrl(kBody)},
           "");
}

#define PROCESS_BENCH(f) ZANTOR_PROCESS_BENCH(f, 7)
PROCESS_BENCH(BM_Quaylet_AnyTLS);
PROCESS_BENCH(BM_TrojanClient_Curl);

// ------------------------------------------------------------ stream opens

zantor::constant::ProxyPtr anytlsProxy() {
  auto v = zantor::platform::json::ReadValue(bed().proxy());
  auto p = zantor::adapter::ParseProxy(*v->AsMap(), {});
  if (!p) throw std::runtime_error(p.error().Text());
  return *p;
}

// One stream to the origin, its first byte of answer read.
bool openAndRoundTrip(const zantor::constant::ProxyPtr& p) {
  zantor::constant::Metadata m;
  m.DstIP = zantor::platform::net::IP::V4(127, 0, 0, 1);
  m.DstPort = bed().originHttp;
  auto c = p->DialContext(zantor::runtime::Background(), m);
  if (!c) return false;
  const std::string req = "HEAD / HTTP/1.1\r\nHost: o\r\n\r\n";
  uint8_t b[1];
  bool ok = !(*c)->Write(zantor::runtime::AsBytes(req)).err && !(*c)->Read(b).err;
  (*c)->Close();
  return ok;
}

void BM_StreamOpen_ReusedSession(benchmark::State& state) {
  auto p = anytlsProxy();
  openAndRoundTrip(p);  // leaves one idle session
  for (auto _ : state) {
    if (!openAndRoundTrip(p)) state.SkipWithError("stream failed");
  }
}
void BM_StreamOpen_NewSession(benchmark::State& state) {
  for (auto _ : state) {
    auto p = anytlsProxy();  // a fresh pool: every stream dials
    if (!openAndRoundTrip(p)) state.SkipWithError("stream failed");
    state.PauseTiming();
    p.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StreamOpen_ReusedSession)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamOpen_NewSession)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------ 100 idle streams

// 100 streams opened one after another, each after a round trip to the
// origin, then held idle: the threads and resident memory they add. The
// pool hands a stream only an idle session, so 100 open streams are 100
// sessions, each a TLS connection with its receiving task. The time is the
// opening of all 100.
void BM_HundredIdleStreams(benchmark::State& state) {
  constexpr int kStreams = 100;
  int threads = 0;
  long kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = anytlsProxy();
    openAndRoundTrip(p);  // the pool and its first session exist before counting
    int threadsBefore = bench::ThreadCount();
    long kibBefore = bench::ResidentKiB();
    std::vector<zantor::constant::ConnPtr> held;
    state.ResumeTiming();
    for (int i = 0; i < kStreams; ++i) {
      zantor::constant::Metadata m;
      m.DstIP = zantor::platform::net::IP::V4(127, 0, 0, 1);
      m.DstPort = bed().originHttp;
      auto c = p->DialContext(zantor::runtime::Background(), m);
      uint8_t b[1];
      const std::string req = "HEAD / HTTP/1.1\r\nHost: o\r\n\r\n";
      if (!c || (*c)->Write(zantor::runtime::AsBytes(req)).err || (*c)->Read(b).err) {
        return state.SkipWithError("stream failed");
      }
      held.push_back(*c);
    }
    state.PauseTiming();
    threads = bench::ThreadCount() - threadsBefore;
    kib = bench::ResidentKiB() - kibBefore;
    for (auto& c : held) c->Close();
    held.clear();
    p.reset();
    state.ResumeTiming();
  }
  state.counters["threads_added"] = threads;
  state.counters["rss_added_KiB"] = double(kib);
}
BENCHMARK(BM_HundredIdleStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
