// Sudoku, read the medians:
// - Codec on one core, MB/s of payload: hint encode and decode (goal: decode
//   at least 200 MB/s), packed decode, record seal and open; the one-off
//   table build per key (goal: under 50 ms).
// - Whole processes, one 16 MiB body each: quaylet-fetch through the Sudoku
//   Go test server (prefer_entropy, packed downlink, chacha20-poly1305)
//   against curl through ss-local and ss-server with aes-128-gcm, the
//   closest packaged tunnel (goal: at most 3x; the uplink carries about five
//   wire bytes per byte, the downlink about 1.4).
// - First response byte of a request on a shared multiplex session against
//   one that dials and handshakes a connection of its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>

#include "adapter/parser.h"
#include "bench_peers.h"
#include "platform/json/reader.h"
#include "process_bench.h"
#include "process_run.h"
#include "proxy_peers.h"
#include "transport/sudoku/crypto/record.h"
#include "transport/sudoku/obfs/sudoku/conn.h"

namespace {

namespace pp = proxy_peers;
namespace sk = zantor::transport::sudoku::obfs::sudoku;
namespace crypto = zantor::transport::sudoku::crypto;
constexpr int kBody = 16 << 20;
constexpr size_t kChunk = 1 << 20;

// A connection over a byte vector: reads replay it from the start once
// rewound, writes are counted and dropped (or kept when asked).
class MemConn final : public zantor::platform::net::Conn {
 public:
  std::vector<uint8_t> data;
  size_t off = 0;
  bool keep = false;
  zantor::runtime::IoResult Read(std::span<uint8_t> p) override {
    if (off >= data.size()) return {0, zantor::runtime::ErrEOF};
    size_t n = std::min(p.size(), data.size() - off);
    std::memcpy(p.data(), data.data() + off, n);
    off += n;
    return {n, {}};
  }
  zantor::runtime::IoResult Write(std::span<const uint8_t> p) override {
    if (keep) data.insert(data.end(), p.begin(), p.end());
    return {p.size(), {}};
  }
  zantor::runtime::Error Close() override { return {}; }
  zantor::platform::net::Addr LocalAddr() const override { return {}; }
  zantor::platform::net::Addr RemoteAddr() const override { return {}; }
  zantor::runtime::Error SetReadDeadline(zantor::runtime::TimePoint) override { return {}; }
  zantor::runtime::Error SetWriteDeadline(zantor::runtime::TimePoint) override { return {}; }
};

sk::TablePtr table() {
  static sk::TablePtr t = *sk::NewTableWithCustom("bench key", "prefer_entropy", "");
  return t;
}

std::vector<uint8_t> payload() {
  std::vector<uint8_t> p(kChunk);
  for (size_t i = 0; i < p.size(); i++) p[i] = uint8_t(i * 131 + (i >> 9));
  return p;
}

void BM_TableBuild(benchmark::State& state) {
  sk::clueCatalog();  // once per process, outside the per-key cost
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sk::NewTableWithCustom("key " + std::to_string(i++), "prefer_entropy", ""));
}
BENCHMARK(BM_TableBuild)->Unit(benchmark::kMillisecond);

void BM_HintEncode(benchmark::State& state) {
  auto p = payload();
  sk::Conn c(std::make_shared<MemConn>(), table(), 10, 30);
  for (auto _ : state) c.Write(p);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}
BENCHMARK(BM_HintEncode)->Unit(benchmark::kMillisecond);

// Decoding: the wire of 1 MiB written once, read back through a fresh
// reader each iteration with 64 KiB reads.
template <class C>
void decodeBench(benchmark::State& state, int pmin, int pmax) {
  auto p = payload();
  auto wire = std::make_shared<MemConn>();
  wire->keep = true;
  C(wire, table(), pmin, pmax).Write(p);
  wire->keep = false;
  std::vector<uint8_t> buf(65536);
  for (auto _ : state) {
    wire->off = 0;
    C r(wire, table(), pmin, pmax);
    size_t got = 0;
    while (got < p.size()) {
      auto res = r.Read(buf);
      if (res.err) break;
      got += res.n;
    }
    if (got != p.size()) state.SkipWithError("short decode");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}
void BM_HintDecode(benchmark::State& state) { decodeBench<sk::Conn>(state, 10, 30); }
void BM_PackedDecode(benchmark::State& state) { decodeBench<sk::PackedConn>(state, 10, 30); }
BENCHMARK(BM_HintDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackedDecode)->Unit(benchmark::kMillisecond);

const std::vector<uint8_t> kKeyA(32, 1), kKeyB(32, 2);

void BM_RecordSeal(benchmark::State& state) {
  auto p = payload();
  auto rc = *crypto::RecordConn::New(std::make_shared<MemConn>(), "chacha20-poly1305", kKeyA, kKeyB);
  for (auto _ : state) rc->Write(p);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}
void BM_RecordOpen(benchmark::State& state) {
  auto p = payload();
  auto wire = std::make_shared<MemConn>();
  wire->keep = true;
  (*crypto::RecordConn::New(wire, "chacha20-poly1305", kKeyA, kKeyB))->Write(p);
  wire->keep = false;
  std::vector<uint8_t> buf(65536);
  for (auto _ : state) {
    wire->off = 0;
    auto r = *crypto::RecordConn::New(wire, "chacha20-poly1305", kKeyB, kKeyA);
    size_t got = 0;
    while (got < p.size()) {
      auto res = r->Read(buf);
      if (res.err) break;
      got += res.n;
    }
    if (got != p.size()) state.SkipWithError("short open");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}
BENCHMARK(BM_RecordSeal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordOpen)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------- whole processes

struct Bed : bench::PeersBed {
  uint16_t sudoku = pp::FreePort(), ss = pp::FreePort(), local = pp::FreePort();

  Bed() : PeersBed(ORIGIN_SCRIPT, false) {
    start("sudoku",
          {SUDOKUPEER_BIN, "-listen", "127.0.0.1:" + std::to_string(sudoku), "-seed", "benchkey", "-packed"},
          sudoku);
    StartShadowsocks(ss, local, "bench", "aes-128-gcm");
    Started();
  }
  std::string proxy(const std::string& extra = "") const {
    return R"({"type":"sudoku","name":"s","server":"127.0.0.1","key":"benchkey","enable-pure-downlink":false,"port":)" +
           std::to_string(sudoku) + extra + "}";
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

void runTimed(benchmark::State& state, const std::vector<std::string>& argv, const std::string& input) {
  bench::RunProcessTimed(state, {argv, input, {}, size_t(kBody) / 2, "", kBody});
}

void BM_Quaylet_Sudoku(benchmark::State& state) {
  runTimed(state, {QUAYLET_FETCH_PATH}, bench::FetchRequest(bed().BigUrl(kBody), bed().proxy(), kBody));
}
void BM_SsLocal_Curl(benchmark::State& state) {
  runTimed(state,
           {pp::FindProgram("curl"), "-s", "--socks5-hostname", "127.0.0.1:" + std::to_string(bed().local),
            bed().BigUrl(kBody)},
           "");
}

#define PROCESS_BENCH(f) ZANTOR_PROCESS_BENCH(f, 7)
PROCESS_BENCH(BM_Quaylet_Sudoku);
PROCESS_BENCH(BM_SsLocal_Curl);

// ------------------------------------------------------------ first byte

zantor::constant::ProxyPtr sudokuProxy(const std::string& extra) {
  auto v = zantor::platform::json::ReadValue(bed().proxy(extra));
  auto p = zantor::adapter::ParseProxy(*v->AsMap(), {});
  if (!p) throw std::runtime_error(p.error().Text());
  return *p;
}

bool firstByte(const zantor::constant::ProxyPtr& p) {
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

void BM_FirstByte_SharedMuxSession(benchmark::State& state) {
  auto p = sudokuProxy(R"(,"multiplex":"on")");
  firstByte(p);  // the session is up
  for (auto _ : state) {
    if (!firstByte(p)) state.SkipWithError("request failed");
  }
}
void BM_FirstByte_FreshConnection(benchmark::State& state) {
  auto p = sudokuProxy("");
  for (auto _ : state) {
    if (!firstByte(p)) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_FirstByte_SharedMuxSession)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstByte_FreshConnection)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

}  // namespace
