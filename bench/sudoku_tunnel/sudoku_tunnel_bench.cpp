// The Sudoku HTTP tunnel, read the medians:
// - First response byte of a request through a fresh Sudoku connection:
//   the direct TCP mode against the tunnel in the stream, poll and ws modes
//   (goal: stream and ws add at most one round trip and 10 ms).
// - 16 MiB down and 16 MiB up over one stream tunnel on HTTP/2 with TLS
//   (the Go server relays the session to a listener here) against curl
//   fetching and posting the same 16 MiB from the Go server directly
//   (goal: at least 0.5x curl's rate); the upload reports its requests.
// - Threads per open tunnel (goal: the pull and upload loops and timers
//   add no thread per prepared connection).
#include <benchmark/benchmark.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "adapter/parser.h"
#include "bench_peers.h"
#include "platform/json/reader.h"
#include "platform/net/tcp.h"
#include "platform/tls/tls.h"
#include "platform/tls/x509.h"
#include "process_bench.h"
#include "process_run.h"
#include "proxy_peers.h"
#include "transport/sudoku/obfs/httpmask/tunnel.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
namespace hm = zantor::transport::sudoku::obfs::httpmask;
using zantor::runtime::Background;
// Compares the ways of reaching a Sudoku server on loopback by latency, bulk throughput and thread
// cost. All benchmarks share one lazily built bed of server processes. The latency runs go through
// a parsed proxy to the bed's HTTP origin, while the bulk and thread runs dial the TLS tunnel
// directly and then accept the relayed session on the bed's own listener, so this process holds
// both ends. Each such dial has to be paired with one accept, or a later run would pick up a stale
// session.
constexpr size_t kBody = 16 << 20;

struct Bed : bench::PeersBed {
  uint16_t direct = pp::FreePort(), tunnel = pp::FreePort(), tls = pp::FreePort();
  std::shared_ptr<net::TcpListener> far;  // the TLS server relays each session here
  std::shared_ptr<const zantor::platform::tls::Config> roots;
  std::string tlsLog, blob;

  Bed() : PeersBed(ORIGIN_SCRIPT, false) {
    pki = pp::MakePki(dir);
    // Port 0 lets the system choose a free port. The listener has to exist before the TLS server
    // starts, because its address goes on that server's command line.
    far = *net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    tlsLog = dir.File("tls.log");
    blob = dir.File("blob");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before curl can post it.
    std::ofstream(blob, std::ios::binary) << std::string(kBody, 'b');
    start("direct", {SUDOKUPEER_BIN, "-listen", "127.0.0.1:" + std::to_string(direct), "-seed", "benchkey"},
          direct);
    start("tunnel",
          {SUDOKUPEER_BIN, "-tunnel", "-listen", "127.0.0.1:" + std::to_string(tunnel), "-seed", "benchkey"},
          tunnel);
    start("tls-server",
          {SUDOKUPEER_BIN, "-tunnel", "-listen", "127.0.0.1:" + std::to_string(tls), "-seed", "benchkey",
           "-tls-cert", pki.cert, "-tls-key", pki.key, "-tunnel-relay", far->Addr().String(), "-log", tlsLog},
          tls);
    Started();
    std::ifstream ca(pki.caCert);
    std::string pem((std::istreambuf_iterator<char>(ca)), {});
    auto pool = zantor::platform::tls::CertPool::New();
    pool->AppendCertsFromPEM(pem);
    auto cfg = std::make_shared<zantor::platform::tls::Config>();
    cfg->rootCAs = pool;
    // The config is filled in first and then published through a pointer to const, so the tunnels
    // that share it cannot alter it through this pointer.
    roots = cfg;
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

// ------------------------------------------------------------ first byte

zantor::constant::ProxyPtr proxy(uint16_t port, const std::string& extra) {
  // The extra text is spliced in after the port number, so it must be empty or start with a comma,
  // as in ,"http-mask-mode":"ws".
  std::string text = R"({"type":"sudoku","name":"s","server":"127.0.0.1","key":"benchkey","port":)" +
                     std::to_string(port) + extra + "}";
  auto v = zantor::platform::json::ReadValue(text);
  auto p = zantor::adapter::ParseProxy(*v->AsMap(), {});
  if (!p) throw std::runtime_error(p.error().Text());
  return *p;
}

bool firstByte(const zantor::constant::ProxyPtr& p) {
  zantor::constant::Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = bed().originHttp;
  auto c = p->DialContext(Background(), m);
  if (!c) return false;
  const std::string req = "HEAD / HTTP/1.1\r\nHost: o\r\n\r\n";
  uint8_t b[1];
  // The read is tried only if the write succeeded, and it asks for a single byte, so the time ends
  // with the start of the answer and not its whole length.
  bool ok = !(*c)->Write(zantor::runtime::AsBytes(req)).err && !(*c)->Read(b).err;
  (*c)->Close();
  return ok;
}

void firstByteBench(benchmark::State& state, uint16_t port, const std::string& extra) {
  // The proxy is parsed once, outside the timed loop; each iteration then pays for the dial, the
  // request and the first byte.
  auto p = proxy(port, extra);
  for (auto _ : state) {
    if (!firstByte(p)) state.SkipWithError("request failed");
  }
}

// Reading the port from the bed starts the servers before the timed loop is entered.
void BM_FirstByte_DirectTCP(benchmark::State& state) { firstByteBench(state, bed().direct, ""); }
void BM_FirstByte_Stream(benchmark::State& state) {
  firstByteBench(state, bed().tunnel, R"(,"http-mask-mode":"stream")");
}
void BM_FirstByte_Poll(benchmark::State& state) { firstByteBench(state, bed().tunnel, R"(,"http-mask-mode":"poll")"); }
void BM_FirstByte_Ws(benchmark::State& state) { firstByteBench(state, bed().tunnel, R"(,"http-mask-mode":"ws")"); }
BENCHMARK(BM_FirstByte_DirectTCP)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstByte_Stream)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstByte_Poll)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstByte_Ws)->MinTime(1.0)->Unit(benchmark::kMillisecond);

// ------------------------------------------------- 16 MiB over HTTP/2+TLS

zantor::runtime::Result<net::ConnPtr> tlsTunnel(const std::string& mode = "stream") {
  hm::TunnelDialOptions o;
  o.Mode = mode;
  o.TLSEnabled = true;
  o.HostOverride = "localhost";
  o.TLSConfig = bed().roots;
  o.AuthKey = "benchkey";
  o.Multiplex = "off";
  return hm::DialTunnel(Background(), "127.0.0.1:" + std::to_string(bed().tls), o);
}

size_t countInLog(const std::string& what) {
  std::ifstream f(bed().tlsLog);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  size_t n = 0;
  // The search resumes one character after each hit. The count covers the whole log since the
  // server started, so callers take the difference of two counts.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// One tunnel per iteration, its opening included.
void BM_Tunnel_Down16MiB(benchmark::State& state) {
  std::vector<uint8_t> chunk(256 << 10, 'd');
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto t = tlsTunnel();
    if (!t) return state.SkipWithError(t.error().Text().c_str());
    auto f = bed().far->Accept();
    if (!f) return state.SkipWithError("accept failed");
    // Writing needs its own thread because this one must drain the tunnel meanwhile; 16 MiB in one
    // thread could fill the buffers between the two ends and block. The failure returns above come
    // before the thread exists, so none leaves it unjoined.
    std::thread sender([&] {
      for (size_t sent = 0; sent < kBody; sent += chunk.size()) {
        if ((*f)->Write(chunk).err) break;
      }
      (*f)->Close();
    });
    size_t got = 0;
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      auto r = (*t)->Read(buf);
      // The bytes are added before the error is checked, so data delivered together with the end
      // of the stream still counts.
      got += r.n;
      if (r.err) break;
    }
    sender.join();
    (*t)->Close();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (got != kBody) return state.SkipWithError("short download");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBody));
}

void BM_Tunnel_Up16MiB(benchmark::State& state) {
  std::vector<uint8_t> chunk(256 << 10, 'u');
  size_t requests = 0;
  for (auto _ : state) {
    // Scanning the log happens before the clock starts. With manual timing, only the span passed
    // to SetIterationTime is reported.
    size_t before = countInLog("/api/v1/upload?seq=");
    auto start = std::chrono::steady_clock::now();
    auto t = tlsTunnel();
    if (!t) return state.SkipWithError(t.error().Text().c_str());
    auto f = bed().far->Accept();
    if (!f) return state.SkipWithError("accept failed");
    size_t got = 0;
    std::thread receiver([&] {
      std::vector<uint8_t> buf(64 << 10);
      for (;;) {
        auto r = (*f)->Read(buf);
        got += r.n;
        if (r.err) break;
      }
      (*f)->Close();
    });
    for (size_t sent = 0; sent < kBody; sent += chunk.size()) {
      if ((*t)->Write(chunk).err) break;
    }
    // The receiver reads until its stream ends, so closing just the write side lets it finish
    // while the tunnel stays open for data still on its way.
    if (auto* hc = dynamic_cast<net::HalfCloser*>(t->get())) hc->CloseWrite();
    // The join also makes it valid to read got here, since the receiver thread updates it without
    // a lock. Stopping the clock afterwards means the time covers delivery and not merely handing
    // the bytes to the tunnel.
    receiver.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (*t)->Close();
    if (got != kBody) return state.SkipWithError("short upload");
    requests = countInLog("/api/v1/upload?seq=") - before;
  }
  state.counters["upload_requests"] = double(requests);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBody));
}

std::vector<std::string> curl(const std::vector<std::string>& extra) {
  // The body goes to /dev/null and -w prints the status code, so standard output holds only that
  // code.
  std::vector<std::string> argv = {pp::FindProgram("curl"), "-s", "--http2", "--cacert", bed().pki.caCert,
                                   "--resolve", "localhost:" + std::to_string(bed().tls) + ":127.0.0.1",
                                   "-o", "/dev/null", "-w", "%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

void BM_Curl_Down16MiB(benchmark::State& state) {
  bench::RunProcessTimed(state, {curl({"https://localhost:" + std::to_string(bed().tls) + "/blob?n=" +
                                       std::to_string(kBody)}),
                                 "", {}, 0, "200", int64_t(kBody)});
}
void BM_Curl_Up16MiB(benchmark::State& state) {
  // The @ makes curl read the post body from the file, and --data-binary sends it unchanged.
  bench::RunProcessTimed(state, {curl({"--data-binary", "@" + bed().blob,
                                       "https://localhost:" + std::to_string(bed().tls) + "/sink"}),
                                 "", {}, 0, "200", int64_t(kBody)});
}

// Each repetition is one transfer, and only aggregates over the five repetitions are printed, the
// median among them.
#define ONE_RUN_BENCH(f) BENCHMARK(f)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)
ONE_RUN_BENCH(BM_Tunnel_Down16MiB);
ONE_RUN_BENCH(BM_Curl_Down16MiB);
ONE_RUN_BENCH(BM_Tunnel_Up16MiB);
ONE_RUN_BENCH(BM_Curl_Up16MiB);

// ----------------------------------------------------------- threads

// Threads this process gains per open tunnel, half a second after the
// openings (the preparation dials have ended; prepared connections wait on
// the shared timer).
void threadsPerTunnel(benchmark::State& state, const std::string& mode) {
  constexpr int kTunnels = 8;
  for (auto _ : state) {
    // Threads of earlier runs (closed tunnels' loops) end first.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int before = bench::ThreadCount();
    // Holds both ends of every session, so nothing is closed before the threads are counted.
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < kTunnels; i++) {
      auto t = tlsTunnel(mode);
      if (!t) return state.SkipWithError(t.error().Text().c_str());
      open.push_back(*t);
      auto f = bed().far->Accept();
      if (f) open.push_back(*f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The cast comes before the division, so fractions survive: 12 new threads over 8 tunnels give
    // 1.5. Threads serving the accepted ends, if they have any, are included, as they live in this
    // process too.
    state.counters["threads_per_tunnel"] = double(bench::ThreadCount() - before) / kTunnels;
    for (auto& c : open) c->Close();
  }
}
void BM_Threads_Stream(benchmark::State& state) { threadsPerTunnel(state, "stream"); }
void BM_Threads_Ws(benchmark::State& state) { threadsPerTunnel(state, "ws"); }
BENCHMARK(BM_Threads_Stream)->Iterations(1);
BENCHMARK(BM_Threads_Ws)->Iterations(1);

}  // namespace
