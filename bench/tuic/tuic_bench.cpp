// TUIC version 5 through the Go test server, read beside the figures it is
// held to:
// - 16 MiB: the quaylet-fetch process (CPU per MiB and peak RSS as
//   counters), the same body through the adapter in-process (a fresh pool,
//   so the QUIC dial is included), and an HTTP/3 GET of the same size by
//   our QUIC client straight from the quic-go helper (one relay hop less).
// - The first byte of an answer on a new QUIC connection over a relay that
//   delays each datagram 20 ms each way, with and without reduce-rtt
//   (0-RTT resumption puts the request in the first flight).
// - 200 streams dialled at once through one adapter: wall time, and the
//   threads the process holds while they are open.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

#include "adapter/outbound/tuic.h"
#include "adapter/parser.h"
#include "h3_get.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/lossy.h"
#include "platform/net/tcp.h"
#include "process_bench.h"
#include "process_run.h"
#include "proxy_peers.h"
#include "transport/tuic/types/types.h"
#include "runtime/task.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
using namespace std::chrono_literals;
constexpr int kBody = 16 << 20;
const char* const kUuid = "0b4e5c36-3a43-4d2b-9d6a-8a1c2e3f4a5b";

struct Bed : pp::SuitePeers {
  uint16_t tuic = 0, h3 = 0;
  Bed() {
    StartOrigin(ORIGIN_SCRIPT);
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);  // the in-process dials trust the test authority
    tuic = pp::FreePort(true);
    start("tuic",
          {TUICPEER_BIN, "-listen", "127.0.0.1:" + std::to_string(tuic), "-cert", pki.cert, "-key", pki.key,
           "-users", std::string(kUuid) + ":s3cret"},
          tuic, true);
    h3 = pp::FreePort(true);
    start("qpeer",
          {QPEER_BIN, "-addr", "127.0.0.1:" + std::to_string(h3), "-cert", pki.cert, "-key", pki.key, "-h3"},
          h3, true);
    if (!failure.empty()) throw std::runtime_error(failure);
  }
  std::string proxy(uint16_t port, const std::string& extra = "") const {
    return R"({"type":"tuic","name":"t","server":"127.0.0.1","sni":"localhost","port":)" +
           std::to_string(port) + R"(,"uuid":")" + kUuid + R"(","password":"s3cret")" + extra + "}";
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

zantor::constant::ProxyPtr parse(const std::string& map) {
  auto v = zantor::platform::json::ReadValue(map);
  auto p = zantor::adapter::ParseProxy(*v->AsMap(), {});
  if (!p) throw std::runtime_error(p.error().Text());
  return *p;
}

zantor::adapter::outbound::Tuic* tuicOf(const zantor::constant::ProxyPtr& p) {
  auto a = p->Adapter();
  if (auto* ac = dynamic_cast<zantor::adapter::outbound::AutoCloseProxyAdapter*>(a.get())) a = ac->Inner();
  return dynamic_cast<zantor::adapter::outbound::Tuic*>(a.get());
}

// A stream to the plain origin with one request written.
zantor::runtime::Result<zantor::constant::ConnPtr> request(const zantor::constant::ProxyPtr& p,
                                                           const std::string& path) {
  zantor::constant::Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = bed().originHttp;
  auto c = p->DialContext(zantor::runtime::Background(), m);
  if (!c) return c;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";
  if (auto w = (*c)->Write(zantor::runtime::AsBytes(req)); w.err) return w.err;
  return c;
}

void BM_Fetch16MiB_QuayletProcess(benchmark::State& state) {
  std::string input = bench::FetchRequest(
      "http://127.0.0.1:" + std::to_string(bed().originHttp) + "/big?n=" + std::to_string(kBody),
      bed().proxy(bed().tuic), kBody);
  double cpu = 0, rss = 0;
  for (auto _ : state) {
    auto s = bench::RunOnce({QUAYLET_FETCH_PATH}, input, {"SSL_CERT_FILE=" + bed().pki.caCert});
    if (s.status != 0 || s.outBytes < size_t(kBody) / 2) return state.SkipWithError("run failed");
    state.SetIterationTime(s.wallMs / 1e3);
    cpu += s.cpuMs;
    rss = std::max(rss, double(s.maxRssKiB) / 1024);
  }
  state.counters["cpu_ms_per_MiB"] = cpu / double(state.iterations()) / 16;
  state.counters["peak_rss_MiB"] = rss;
  state.counters["load"] = bench::LoadAverage();
}

void BM_Fetch16MiB_InProcess(benchmark::State& state) {
  std::vector<uint8_t> buf(256 * 1024);
  for (auto _ : state) {
    auto p = parse(bed().proxy(bed().tuic));  // a fresh pool: the dial counts
    auto c = request(p, "/big?n=" + std::to_string(kBody));
    if (!c) return state.SkipWithError(c.error().Text().c_str());
    size_t got = 0;
    for (;;) {
      auto r = (*c)->Read(buf);
      got += r.n;
      if (r.err) break;
    }
    (*c)->Close();
    if (got < size_t(kBody)) return state.SkipWithError("short body");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBody);
}

void BM_Fetch16MiB_H3Direct(benchmark::State& state) {
  for (auto _ : state) {
    auto err = bench::H3GetOnce(bed().h3, kBody);
    if (!err.empty()) return state.SkipWithError(err.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBody);
}

BENCHMARK(BM_Fetch16MiB_QuayletProcess)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Fetch16MiB_InProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_Fetch16MiB_H3Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

// ------------------------------------------------------- first byte, 0-RTT

void firstByte(benchmark::State& state, bool reduceRtt) {
  net::nettest::LossyRelay relay(bed().tuic, {}, 20ms);
  auto p =
      parse(bed().proxy(relay.Port(), std::string(R"(,"reduce-rtt":)") + (reduceRtt ? "true" : "false")));
  auto* tuic = tuicOf(p);
  uint8_t b[1];
  auto once = [&] {
    auto c = request(p, "/first");
    bool ok = c && !(*c)->Read(b).err;
    if (c) (*c)->Close();
    return ok;
  };
  if (!once()) return state.SkipWithError("first fetch failed");
  for (int i = 0; i < 200 && !tuic->Sessions()->Get("localhost"); ++i) std::this_thread::sleep_for(10ms);
  if (!tuic->Sessions()->Get("localhost")) return state.SkipWithError("no session ticket");
  for (auto _ : state) {
    state.PauseTiming();
    // Drop the connection so the next stream dials (and resumes) again.
    for (auto& c : tuic->Pool()->Clients(false)) {
      auto* core = dynamic_cast<zantor::transport::tuic::types::ClientCore*>(c.get());
      if (core && core->CurrentConn()) core->CurrentConn()->CloseWithError(0, "");
    }
    state.ResumeTiming();
    if (!once()) return state.SkipWithError("fetch failed");
  }
  uint64_t early = 0;
  for (auto& c : tuic->Pool()->Clients(false)) {
    auto* core = dynamic_cast<zantor::transport::tuic::types::ClientCore*>(c.get());
    if (core && core->CurrentConn()) early += core->CurrentConn()->GetStats().zeroRttPacketsSent;
  }
  state.counters["0rtt_packets_last_dial"] = double(early);
}
void BM_FirstByte20msEachWay_ReduceRtt(benchmark::State& s) {
  firstByte(s, true);
}
void BM_FirstByte20msEachWay_Plain(benchmark::State& s) {
  firstByte(s, false);
}
BENCHMARK(BM_FirstByte20msEachWay_ReduceRtt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_FirstByte20msEachWay_Plain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// ------------------------------------------------------ 200 dials at once

// Each dial opens a stream (or a TCP connection, for the reference) to the
// origin and reads the first byte of its answer.
using Dialer = std::function<zantor::runtime::Result<net::ConnPtr>()>;

void dialAtOnce(benchmark::State& state, const std::function<Dialer()>& makeDialer) {
  constexpr int kDials = 200;
  int held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Dialer dial = makeDialer();
    std::vector<net::ConnPtr> conns(kDials);
    std::atomic<int> failed{0};
    int before = int(zantor::runtime::RunningTasks());
    state.ResumeTiming();
    {
      std::vector<std::jthread> dialers;
      for (int i = 0; i < kDials; ++i) {
        dialers.emplace_back([&, i] {
          uint8_t b[1];
          auto c = dial();
          if (!c || (*c)->Read(b).err) {
            ++failed;
            return;
          }
          conns[i] = *c;
        });
      }
    }
    state.PauseTiming();
    held = int(zantor::runtime::RunningTasks()) - before;
    for (auto& c : conns)
      if (c) c->Close();
    state.ResumeTiming();
    if (failed) return state.SkipWithError("a dial failed");
  }
  state.counters["threads_held_by_200_conns"] = held;
}

void BM_Dial200AtOnce_Tuic(benchmark::State& state) {
  dialAtOnce(state, [] {
    auto p = parse(bed().proxy(bed().tuic));
    return Dialer([p]() -> zantor::runtime::Result<net::ConnPtr> {
      auto c = request(p, "/d");
      if (!c) return c.error();
      return net::ConnPtr(*c);
    });
  });
}
// The same 200 requests on plain TCP to the origin: its own share.
void BM_Dial200AtOnce_DirectTcp(benchmark::State& state) {
  dialAtOnce(state, [] {
    return Dialer([]() -> zantor::runtime::Result<net::ConnPtr> {
      auto c = net::DialTcp(zantor::runtime::Background(),
                            *net::AddrPort::Parse("127.0.0.1:" + std::to_string(bed().originHttp)));
      if (!c) return c.error();
      std::string req = "GET /d HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";
      if (auto w = (*c)->Write(zantor::runtime::AsBytes(req)); w.err) return w.err;
      return net::ConnPtr(*c);
    });
  });
}
BENCHMARK(BM_Dial200AtOnce_Tuic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Dial200AtOnce_DirectTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
