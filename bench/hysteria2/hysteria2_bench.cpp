// A 16 MiB body through Hysteria2 against the same size over plain HTTP/3.
// - In-process, dial included: one stream through the adapter to the
//   origin (HTTP/1.0 GET, body read to the end) via the Hysteria2 Go test
//   server, plain and with Salamander; and our QUIC client's HTTP/3 GET of
//   16 MiB straight from the quic-go helper. The relay adds one hop.
// - Whole processes: quaylet-fetch through the Go server, with its CPU per
//   MiB and peak RSS as counters.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "adapter/parser.h"
#include "bench_peers.h"
#include "platform/h3/client.h"
#include "platform/json/reader.h"
#include "platform/net/udp.h"
#include "platform/quic/connection.h"
#include "process_bench.h"
#include "process_run.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
using namespace std::chrono_literals;
// 16 << 20 is 16,777,216 bytes. wholeProcess divides by a literal 16 to get its figure per MiB, so
// a change here has to be made there too.
constexpr int kBody = 16 << 20;

// The member initialisers pick the ports after the PeersBed base is built and before the
// constructor body runs, so the command lines below can name them.
struct Bed : bench::PeersBed {
  uint16_t plain = pp::FreePort(true), salamander = pp::FreePort(true), h3 = pp::FreePort(true);

  Bed() : PeersBed(ORIGIN_SCRIPT) {
    // Both Hysteria2 servers share certificate, key and password and differ in port and in the
    // trailing arguments alone.
    auto hy2 = [&](const char* name, uint16_t port, std::vector<std::string> extra) {
      std::vector<std::string> argv{HY2PEER_BIN, "-listen", "127.0.0.1:" + std::to_string(port), "-cert", pki.cert,
                                    "-key", pki.key, "-password", "benchpass"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      start(name, argv, port, true);
    };
    hy2("plain", plain, {});
    hy2("salamander", salamander, {"-obfs", "salamander", "-obfs-password", "ob"});
    start("qpeer",
          {QPEER_BIN, "-addr", "127.0.0.1:" + std::to_string(h3), "-cert", pki.cert, "-key", pki.key, "-h3"},
          h3, true);
    Started();
  }
  // The fixed text ends at "port": so that the number comes next, and each optional part brings
  // its own leading comma. With obfs false and trust true the end reads
  // "port":N,"skip-cert-verify":true}. The separate process gets trust false and is given the test
  // CA through SSL_CERT_FILE instead.
  std::string proxy(bool obfs, bool trust) const {
    return R"({"type":"hysteria2","name":"h","server":"127.0.0.1","sni":"localhost","password":"benchpass","port":)" +
           std::to_string(obfs ? salamander : plain) +
           (obfs ? R"(,"obfs":"salamander","obfs-password":"ob")" : "") +
           (trust ? R"(,"skip-cert-verify":true)" : "") + "}";
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

void inProcess(benchmark::State& state, bool obfs) {
  std::vector<uint8_t> buf(256 * 1024);
  // HTTP/1.0 without keep-alive lets the end of the connection mark the end of the body, so the
  // read loop needs no length or chunk parsing.
  const std::string req = "GET /big?n=" + std::to_string(kBody) + " HTTP/1.0\r\nHost: o\r\n\r\n";
  for (auto _ : state) {
    // The proxy is parsed anew in each pass and closed at its end, so no session left from an
    // earlier pass can shorten the dial.
    auto v = zantor::platform::json::ReadValue(bed().proxy(obfs, true));
    auto p = zantor::adapter::ParseProxy(*v->AsMap(), {});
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
      // Bytes are added before the error is looked at, because a read may return data together
      // with the error. End of stream arrives as an error as well, so the size check below tells a
      // full body from a broken one.
      got += r.n;
      if (r.err) break;
    }
    // The count includes the response headers, hence a lower bound and not equality.
    if (got < uint64_t(kBody)) return state.SkipWithError("short body");
    state.PauseTiming();
    (*c)->Close();
    (*p)->Adapter()->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBody);
}
void BM_Hysteria2Get16MiB_Plain(benchmark::State& state) { inProcess(state, false); }
void BM_Hysteria2Get16MiB_Salamander(benchmark::State& state) { inProcess(state, true); }

void BM_H3Get16MiB_Direct(benchmark::State& state) {
  auto remote = *net::AddrPort::Parse("127.0.0.1:" + std::to_string(bed().h3));
  std::vector<uint8_t> buf(256 * 1024);
  for (auto _ : state) {
    auto pc = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!pc) return state.SkipWithError("udp socket");
    zantor::platform::quic::Config cfg;
    cfg.tls.serverName = "localhost";
    // inProcess skips the certificate check as well, which keeps the two in-process figures
    // comparable.
    cfg.tls.insecureSkipVerify = true;
    cfg.tls.nextProtos = {"h3"};
    // This has to precede Dial, since a QUIC endpoint announces its initial stream limits during
    // the handshake.
    zantor::platform::h3::SetServerStreamLimits(cfg);
    // One 60 s limit spans both the dial and the request; cancel() waits until the body has been
    // read.
    auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 60s);
    auto c = zantor::platform::quic::Connection::Dial(ctx, *pc, remote, cfg);
    if (!c) return state.SkipWithError(c.error().Text().c_str());
    auto hc = zantor::platform::h3::ClientConn::New(*c, {});
    if (!hc) return state.SkipWithError(hc.error().Text().c_str());
    zantor::platform::h3::Request req;
    req.authority = "localhost";
    req.path = "/size/" + std::to_string(kBody);
    auto r = (*hc)->RoundTrip(ctx, req);
    if (!r) return state.SkipWithError(r.error().Text().c_str());
    uint64_t got = 0;
    for (;;) {
      auto n = r->body->Read(buf);
      got += n.n;
      if (n.err) break;
    }
    cancel();
    // The count covers the body without headers, so it must match exactly, unlike in inProcess.
    if (got != uint64_t(kBody)) return state.SkipWithError("short body");
    state.PauseTiming();
    (*hc)->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBody);
}

void wholeProcess(benchmark::State& state, bool obfs) {
  std::string input = bench::FetchRequest(bed().BigUrl(kBody), bed().proxy(obfs, false), kBody);
  double cpuMs = 0, rss = 0;
  for (auto _ : state) {
    auto r = pp::Run({QUAYLET_FETCH_PATH}, input, {{"SSL_CERT_FILE", bed().pki.caCert}});
    if (r.exitCode != 0 || r.out.size() < size_t(kBody) / 2) return state.SkipWithError("run failed");
    state.SetIterationTime(std::chrono::duration<double>(r.wall).count());
    cpuMs += double(r.cpu.count()) / 1000;
    rss = std::max(rss, double(r.maxRssKiB) / 1024);
  }
  // With 5 runs using 800 ms in total, this gives 800 / 5 / 16 = 10 ms per MiB. Peak RSS is the
  // largest of the runs, not their mean.
  state.counters["cpu_ms_per_MiB"] = cpuMs / double(state.iterations()) / 16;
  state.counters["peak_rss_MiB"] = rss;
  state.counters["load"] = bench::LoadAverage();
  state.SetBytesProcessed(int64_t(state.iterations()) * kBody);
}
void BM_Quaylet_Hysteria2_Plain(benchmark::State& state) { wholeProcess(state, false); }
void BM_Quaylet_Hysteria2_Salamander(benchmark::State& state) { wholeProcess(state, true); }

// Wall time is used because the servers work in other processes, whose CPU time the benchmark
// thread's clock would miss.
BENCHMARK(BM_H3Get16MiB_Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Hysteria2Get16MiB_Plain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Hysteria2Get16MiB_Salamander)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// Manual time takes the value wholeProcess passes to SetIterationTime, so harness work around the
// child process stays out.
BENCHMARK(BM_Quaylet_Hysteria2_Plain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Quaylet_Hysteria2_Salamander)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
