// A 16 MiB body through Hysteria against the same size over plain HTTP/3.
// - In-process, dial included: one stream through the adapter to the
//   origin (HTTP/1.0 GET, body read to the end) via the Hysteria Go test
//   server, plain and with XPlus; and our QUIC client's HTTP/3 GET of
//   16 MiB straight from the quic-go helper. The relay adds one hop.
// - Whole processes: quaylet-fetch through the Go server, with its CPU per
//   MiB and peak RSS as counters.
// - Brutal: 16 MiB uploaded at a granted 100 Mbit/s through a relay that
//   loses 2 % each way with 10 ms each way; the rate reached and its share
//   of the granted rate as counters.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "../common/h3_get.h"
#include "../common/process_run.h"
#include "adapter/parser.h"
#include "bench_peers.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/lossy.h"
#include "process_bench.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
using namespace std::chrono_literals;
constexpr int kBody = 16 << 20;

// The three servers run side by side for the whole program, each on its own port, so a benchmark
// picks its variant by port alone.
struct Bed : bench::PeersBed {
  uint16_t plain = pp::FreePort(true), xplus = pp::FreePort(true), h3 = pp::FreePort(true);

  Bed() : PeersBed(ORIGIN_SCRIPT) {
    // Both Hysteria servers share certificate and password and differ only in the extra flags. The
    // password and the obfs word must match those in proxy().
    auto hy = [&](const char* name, uint16_t port, std::vector<std::string> extra) {
      std::vector<std::string> argv{HY1PEER_BIN, "-listen", "127.0.0.1:" + std::to_string(port), "-cert", pki.cert,
                                    "-key", pki.key, "-auth", "benchauth"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      start(name, argv, port, true);
    };
    hy("plain", plain, {});
    hy("xplus", xplus, {"-obfs", "ob"});
    start("qpeer",
          {QPEER_BIN, "-addr", "127.0.0.1:" + std::to_string(h3), "-cert", pki.cert, "-key", pki.key, "-h3"},
          h3, true);
    Started();
  }
  // Setting trust turns certificate checking off, which the in-process cases use. The
  // whole-process cases leave it false and give the child the test CA instead. By default, port
  // 4000 with obfs and trust gives up and down "1000", obfs "ob" and skip-cert-verify.
  std::string proxy(uint16_t port, bool obfs, bool trust, const std::string& up = "1000") const {
    return R"({"type":"hysteria","name":"h","server":"127.0.0.1","sni":"localhost","auth-str":"benchauth","port":)" +
           std::to_string(port) + R"(,"up":")" + up + R"(","down":"1000")" + (obfs ? R"(,"obfs":"ob")" : "") +
           (trust ? R"(,"skip-cert-verify":true)" : "") + "}";
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

// Every call makes a new adapter, which the caller has to close. Text that cannot be read as JSON
// comes back as an error, as does a map the parser rejects.
zantor::runtime::Result<zantor::constant::ProxyPtr> adapterOf(const std::string& proxy) {
  auto v = zantor::platform::json::ReadValue(proxy);
  if (!v) return zantor::runtime::Error::New("proxy map");
  return zantor::adapter::ParseProxy(*v->AsMap(), {});
}

void inProcess(benchmark::State& state, bool obfs) {
  std::vector<uint8_t> buf(256 * 1024);
  const std::string req = "GET /big?n=" + std::to_string(kBody) + " HTTP/1.0\r\nHost: o\r\n\r\n";
  for (auto _ : state) {
    // Making the adapter inside the loop means no iteration can reuse a session from the one
    // before, so each pays for its own connection set-up.
    auto p = adapterOf(bed().proxy(obfs ? bed().xplus : bed().plain, obfs, true));
    if (!p) return state.SkipWithError(p.error().Text().c_str());
    zantor::constant::Metadata m;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = bed().originHttp;
    auto c = (*p)->DialContext(zantor::runtime::Background(), m);
    if (!c) return state.SkipWithError(c.error().Text().c_str());
    if ((*c)->Write(zantor::runtime::AsBytes(req)).err) return state.SkipWithError("write");
    uint64_t got = 0;
    for (;;) {
      auto r = (*c)->Read(buf);
      // The bytes are added before the error is looked at, because the last read may bring both.
      got += r.n;
      if (r.err) break;
    }
    // The count includes the response headers, so a full answer exceeds 16,777,216 bytes; the test
    // is therefore for too few, not for an exact match.
    if (got < uint64_t(kBody)) return state.SkipWithError("short body");
    // Closing is kept out of the time. The adapter is closed along with the connection, since the
    // next iteration makes its own.
    state.PauseTiming();
    (*c)->Close();
    (*p)->Adapter()->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBody);
}
void BM_HysteriaGet16MiB_Plain(benchmark::State& state) { inProcess(state, false); }
void BM_HysteriaGet16MiB_XPlus(benchmark::State& state) { inProcess(state, true); }

void BM_H3Get16MiB_Direct(benchmark::State& state) {
  for (auto _ : state) {
    // H3GetOnce reports failure as text, and an empty string means success.
    if (std::string err = bench::H3GetOnce(bed().h3, kBody); !err.empty()) return state.SkipWithError(err.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBody);
}

void wholeProcess(benchmark::State& state, bool obfs) {
  std::string input = bench::FetchRequest(bed().BigUrl(kBody),
                                          bed().proxy(obfs ? bed().xplus : bed().plain, obfs, false), kBody);
  std::vector<double> cpu;
  double rss = 0;
  for (auto _ : state) {
    // The child gets the CA file in its environment because its proxy map keeps certificate checks
    // on.
    auto s = bench::RunOnce({QUAYLET_FETCH_PATH}, input, {"SSL_CERT_FILE=" + bed().pki.caCert});
    // Half the body, 8,388,608 bytes, is the least output accepted; less counts as a failed run
    // even with exit status 0.
    if (s.status != 0 || s.outBytes < size_t(kBody) / 2) return state.SkipWithError("run failed");
    // The time reported is the child's own wall time in seconds, so 250 ms is passed as 0.25, and
    // our work around the run is left out.
    state.SetIterationTime(s.wallMs / 1000);
    cpu.push_back(s.cpuMs);
    rss = std::max(rss, double(s.maxRssKiB) / 1024);
  }
  // The divisor is the body size in MiB and has to follow kBody: a median of 80 ms gives 5 ms per
  // MiB. Memory is instead the highest value of all runs.
  state.counters["cpu_ms_per_MiB"] = bench::Median(cpu) / 16;
  state.counters["peak_rss_MiB"] = rss;
  state.counters["load"] = bench::LoadAverage();
  state.SetBytesProcessed(int64_t(state.iterations()) * kBody);
}
void BM_Quaylet_Hysteria_Plain(benchmark::State& state) { wholeProcess(state, false); }
void BM_Quaylet_Hysteria_XPlus(benchmark::State& state) { wholeProcess(state, true); }

void BM_HysteriaBrutalUpload_Lossy(benchmark::State& state) {
  constexpr double kGrantedMbps = 100;
  std::string body(kBody, 'u');
  // Headers and body form one string, built once before the loop, so a single Write sends the
  // whole upload.
  std::string req = "POST /up HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<double> rates;
  for (auto _ : state) {
    // The client dials this relay, which forwards to the plain server. The seed grows with each
    // finished run, 11, 12, 13, so the losses differ between iterations yet follow the same seeds
    // every time.
    net::nettest::LossyRelay relay(bed().plain, {.drop = 0.02, .seed = uint64_t(11 + rates.size())}, 10ms);
    auto p = adapterOf(bed().proxy(relay.Port(), false, true, "100"));
    if (!p) return state.SkipWithError(p.error().Text().c_str());
    zantor::constant::Metadata m;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = bed().originHttp;
    // The clock for the rate starts after the relay and adapter exist but before the dial, so the
    // counters include connection set-up. The benchmark's own time also covers making those two.
    auto start = std::chrono::steady_clock::now();
    auto c = (*p)->DialContext(zantor::runtime::Background(), m);
    if (!c) return state.SkipWithError(c.error().Text().c_str());
    if ((*c)->Write(zantor::runtime::AsBytes(req)).err) return state.SkipWithError("write");
    std::vector<uint8_t> buf(4096);
    std::string answer;
    // The answer is read to its end before the clock stops, because Write may return while data is
    // still on its way.
    for (;;) {
      auto r = (*c)->Read(buf);
      answer.append(reinterpret_cast<char*>(buf.data()), r.n);
      if (r.err) break;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The origin's answer has to contain the byte count, 16777216, which shows that the full body
    // arrived.
    if (answer.find(std::to_string(body.size())) == std::string::npos) return state.SkipWithError("upload failed");
    // The body is about 134.2 Mbit, so 1.5 seconds give roughly 89.5 Mbit/s and a share of 0.895.
    rates.push_back(double(kBody) * 8 / 1e6 / secs);
    state.PauseTiming();
    (*c)->Close();
    (*p)->Adapter()->Close();
    state.ResumeTiming();
  }
  state.counters["Mbit_per_s"] = bench::Median(rates);
  state.counters["share_of_granted"] = bench::Median(rates) / kGrantedMbps;
  state.counters["load"] = bench::LoadAverage();
}

BENCHMARK(BM_H3Get16MiB_Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HysteriaGet16MiB_Plain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HysteriaGet16MiB_XPlus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// Manual time makes the library use the values from SetIterationTime. The upload below runs only
// three times, as each takes at least 1.3 seconds at the granted rate.
BENCHMARK(BM_Quaylet_Hysteria_Plain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Quaylet_Hysteria_XPlus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HysteriaBrutalUpload_Lossy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
