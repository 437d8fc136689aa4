// Bulk echo over smux v1, smux v2 and yamux: our client against the Go
// peer's server, next to the Go peer's own client against the same server
// (one run each, manual time), and the round trip of a small stream opened
// while bulk streams keep the session busy.
//
//   bench_mux --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/net/tcp.h"
#include "protocol/smux/session.h"
#include "protocol/yamux/session.h"
#include "runtime/io.h"

#ifdef ZANTOR_MUXPEER
#include "peers.h"
#endif

namespace {

using namespace zantor;
using namespace std::chrono_literals;
using platform::net::ConnPtr;

#ifdef ZANTOR_MUXPEER

// 32 MiB, given to the Go peer on both roles and to our smux client, so that the smux runs compare
// equal buffers.
constexpr int64_t kRecvBuf = 32 << 20;

// version matters to smux only; yamux carries 0.
struct Kind {
  std::string mode;
  int version;
};

struct Server {
  uint16_t port;
  std::unique_ptr<peers::Daemon> d;
};

// Starts one server per kind on first use and keeps it for later benchmarks; the key joins mode
// and version, as in "smux1". References stay valid because map nodes do not move when others are
// added. There is no lock, so call it from the benchmark thread, before the workers start.
Server& server(const Kind& k) {
  static std::map<std::string, Server> servers;
  std::string key = k.mode + std::to_string(k.version);
  auto it = servers.find(key);
  if (it != servers.end()) return it->second;
  uint16_t port = peers::FreePort();
  auto d = std::make_unique<peers::Daemon>(
      std::vector<std::string>{ZANTOR_MUXPEER, "-mode", k.mode, "-smuxver", std::to_string(k.version), "-recvbuf",
                               std::to_string(kRecvBuf), "-nokeepalive", "-listen",
                               "127.0.0.1:" + std::to_string(port)},
      "/tmp/muxbench-" + key + ".log");
  // Without this wait the first dial could come before the server listens.
  peers::WaitTcp(port);
  return servers.emplace(key, Server{port, std::move(d)}).first->second;
}

// Opens a stream of a client session of the given kind.
using Opener = std::function<ConnPtr()>;
// Both functions hold the same session, so streams from open share one connection and close ends
// them together.
struct Client {
  Opener open;
  std::function<void()> close;
};

Client connect(const Kind& k, uint16_t port) {
  auto conn = *platform::net::DialTcp(runtime::Background(),
                                      *platform::net::AddrPort::Parse("127.0.0.1:" + std::to_string(port)));
  if (k.mode == "yamux") {
    auto cfg = std::make_shared<protocol::yamux::Config>();
    cfg->LogOutput = nullptr;
    // Keepalives are off on both ends, so no probes mix with the measured traffic.
    cfg->EnableKeepAlive = false;
    auto s = protocol::yamux::Session::Client(conn, cfg).value();
    return {[s] { return ConnPtr(s->OpenStream().value()); }, [s] { s->Close(); }};
  }
  protocol::smux::Config cfg;
  cfg.Version = k.version;
  cfg.KeepAliveDisabled = true;
  cfg.MaxReceiveBuffer = kRecvBuf;
  auto s = protocol::smux::Session::Client(conn, cfg).value();
  return {[s] { return ConnPtr(s->OpenStream().value()); }, [s] { s->Close(); }};
}

// The first term repeats every 256 bytes; the second adds one per KiB, so data shifted by a whole
// KiB is still noticed. Byte 1 is 31, byte 1024 is 0 + 1 = 1.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 10));
  return v;
}

// Writes from a second thread while this one reads. Sending everything first could stall once the
// returning echo fills the buffers in both directions. The leading E is not part of the reply,
// which must equal data byte for byte.
bool echo(const ConnPtr& s, const std::vector<uint8_t>& data) {
  std::thread w([&] {
    s->Write(runtime::AsBytes("E"));
    s->Write(data);
  });
  std::vector<uint8_t> got(data.size());
  auto r = runtime::ReadFull(*s, got);
  w.join();
  s->Close();
  return !r.err && got == data;
}

// i must be 0 to 2, unchecked; nameOf and the registered arguments rely on this same order.
Kind kindOf(int64_t i) {
  static const Kind kinds[] = {{"smux", 1}, {"smux", 2}, {"yamux", 0}};
  return kinds[i];
}
const char* nameOf(int64_t i) {
  static const char* names[] = {"smux_v1", "smux_v2", "yamux"};
  return names[i];
}

// args: kind, streams, bytes per stream
void BM_Ours(benchmark::State& state) {
  Kind k = kindOf(state.range(0));
  int streams = static_cast<int>(state.range(1));
  size_t bytes = static_cast<size_t>(state.range(2));
  Server& srv = server(k);
  auto data = pattern(bytes);
  for (auto _ : state) {
    Client c = connect(k, srv.port);
    // Dialling and session setup stay outside the time; starting the threads and opening the
    // streams are inside.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    std::atomic<int> good{0};
    for (int i = 0; i < streams; ++i) {
      ts.emplace_back([&] {
        if (echo(c.open(), data)) ++good;
      });
    }
    for (auto& t : ts) t.join();
    // Taken before close, so session teardown is not measured.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    c.close();
    if (good != streams) state.SkipWithError("echo mismatch");
  }
  state.SetLabel(nameOf(state.range(0)));
  // Doubled because the payload travels both ways: 100 streams of 4 MiB count as 800 MiB.
  state.SetBytesProcessed(int64_t(state.iterations()) * streams * int64_t(bytes) * 2);
}

void BM_GoClient(benchmark::State& state) {
  Kind k = kindOf(state.range(0));
  Server& srv = server(k);
  for (auto _ : state) {
    auto r = peers::Run({ZANTOR_MUXPEER, "-mode", k.mode, "-smuxver", std::to_string(k.version), "-recvbuf",
                         std::to_string(kRecvBuf), "-nokeepalive", "-role", "bench", "-remote",
                         "127.0.0.1:" + std::to_string(srv.port), "-streams", std::to_string(state.range(1)),
                         "-bytes", std::to_string(state.range(2))},
                        {});
    if (r.exitCode != 0) {
      state.SkipWithError("go client failed");
      break;
    }
    // The peer prints nanoseconds, so 1500000000 becomes 1.5 s. Its own figure is used instead of
    // the wall time of the process.
    state.SetIterationTime(std::stod(r.out) / 1e9);
  }
  state.SetLabel(nameOf(state.range(0)));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1) * state.range(2) * 2);
}

// Round trip of a 100-byte stream opened while `bulk` streams echo 64 MiB
// each: how long a small request waits behind bulk data.
void BM_QueuedSmallStream(benchmark::State& state) {
  Kind k = kindOf(state.range(0));
  int bulk = static_cast<int>(state.range(1));
  Server& srv = server(k);
  Client c = connect(k, srv.port);
  std::atomic<bool> stop{false};
  std::vector<std::thread> pumps;
  std::vector<ConnPtr> bulkStreams;
  for (int i = 0; i < bulk; ++i) {
    auto s = c.open();
    bulkStreams.push_back(s);
    s->Write(runtime::AsBytes("E"));
    // Each bulk stream needs a writer and a reader: if nobody drained the echo, flow control would
    // stop the writer and the session would go quiet.
    pumps.emplace_back([s, &stop] {
      std::vector<uint8_t> chunk(64 * 1024, 7);
      while (!stop && !s->Write(chunk).err) {
      }
    });
    pumps.emplace_back([s] {
      std::vector<uint8_t> sink(64 * 1024);
      while (!s->Read(sink).err) {
      }
    });
  }
  std::this_thread::sleep_for(200ms);  // let the bulk streams fill the pipes
  auto small = pattern(100);
  for (auto _ : state) {
    // The time includes opening the stream, the echo with its writer thread, and closing the
    // stream.
    auto start = std::chrono::steady_clock::now();
    bool ok = echo(c.open(), small);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("echo mismatch");
  }
  // The order matters: stop ends the writers between chunks, but readers leave only when Read
  // fails, which closing the session brings about. Joining before close would wait forever.
  stop = true;
  c.close();
  for (auto& t : pumps) t.join();
  state.SetLabel(nameOf(state.range(0)));
}

// Shared by both clients so their rows compare directly: one stream of 256 MiB, then 100 streams
// of 4 MiB, for each kind.
void bulkArgs(benchmark::internal::Benchmark* b) {
  for (int k = 0; k < 3; ++k) {
    b->Args({k, 1, 256 << 20});
    b->Args({k, 100, 4 << 20});
  }
  b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Ours)->Apply(bulkArgs);
BENCHMARK(BM_GoClient)->Apply(bulkArgs);
// Eight bulk streams mean 16 pump threads; the 20 small round trips run one after another on the
// same busy session.
BENCHMARK(BM_QueuedSmallStream)
    ->Args({0, 8})
    ->Args({1, 8})
    ->Args({2, 8})
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

#endif

}  // namespace
