// One 8 MiB body per run through kcptun-server (aes, fast2, FEC 10+3) in
// front of ss-server (aes-256-gcm):
//   Quaylet/<loss>: the whole quaylet-fetch process, which opens its KCP
//     session, smux stream and Shadowsocks connection for the one request;
//   DebianClient/<loss>: curl --socks5-hostname through ss-local through
//     kcptun-client, both started once, so a run holds curl's fetch only
//     (and kcptun-client's session stays open between runs).
// <loss> is the share of datagrams (in per mille) a relay in front of the
// server drops each way, with as many reordered. Times are wall clock per
// run; the counters add the process CPU (user + system) of the fetching
// side: quaylet-fetch, or curl plus what ss-local and kcptun-client used
// during the run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bench_peers.h"
#include "platform/net/nettest/lossy.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
namespace nt = zantor::platform::net::nettest;
constexpr int kBody = 8 << 20;
constexpr const char* kKcpArgs[] = {"--key", "bench key", "--crypt", "aes", "--mode", "fast2"};

double childrenCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Link {
  uint16_t kcp = 0;  // where clients send: the server, or a lossy relay
  std::unique_ptr<nt::LossyRelay> relay;
  uint16_t local = 0;   // kcptun-client's TCP port
  uint16_t socks = 0;   // ss-local's SOCKS5 port
  std::vector<peers::Daemon*> clientSide;
};

struct Bed : bench::PeersBed {
  uint16_t ss = pp::FreePort(), kcp = pp::FreePort(true);
  std::map<int, Link> links;  // by loss in per mille

  // A daemon that must start (the client side starts per link, after the
  // bed): throws otherwise.
  peers::Daemon* start(const std::string& name, std::vector<std::string> argv, uint16_t port, bool udp = false) {
    PeersBed::start(name, std::move(argv), port, udp);
    Started();
    return daemons.back().get();
  }

  Bed() : PeersBed(ORIGIN_SCRIPT) {
    Started();
    start("ss", {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss), "-k", "testpass", "-m", "aes-256-gcm"},
          ss);
    std::vector<std::string> srv = {"kcptun-server", "-l", "127.0.0.1:" + std::to_string(kcp), "-t",
                                    "127.0.0.1:" + std::to_string(ss)};
    srv.insert(srv.end(), std::begin(kKcpArgs), std::end(kKcpArgs));
    start("kcptun-server", srv, kcp, true);
  }

  Link& link(int permille) {
    auto it = links.find(permille);
    if (it != links.end()) return it->second;
    Link& l = links[permille];
    l.kcp = kcp;
    if (permille) {
      double p = permille / 1000.0;
      l.relay = std::make_unique<nt::LossyRelay>(kcp, nt::Lossy{.drop = p, .reorder = p, .seed = uint64_t(permille)});
      l.kcp = l.relay->Port();
    }
    l.local = pp::FreePort();
    l.socks = pp::FreePort();
    std::string tag = std::to_string(permille);
    std::vector<std::string> cli = {"kcptun-client", "-l", "127.0.0.1:" + std::to_string(l.local), "-r",
                                    "127.0.0.1:" + std::to_string(l.kcp)};
    cli.insert(cli.end(), std::begin(kKcpArgs), std::end(kKcpArgs));
    l.clientSide.push_back(start("kcptun-client-" + tag, cli, l.local));
    l.clientSide.push_back(start("ss-local-" + tag,
                                 {"ss-local", "-s", "127.0.0.1", "-p", std::to_string(l.local), "-b", "127.0.0.1",
                                  "-l", std::to_string(l.socks), "-k", "testpass", "-m", "aes-256-gcm"},
                                 l.socks));
    return l;
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

void BM_Quaylet(benchmark::State& state) {
  Link& l = bed().link(int(state.range(0)));
  std::string input =
      "{\"url\":\"" + bed().BigUrl(kBody) +
      "\",\"allowHttpSubscription\":true,\"timeoutMs\":120000,\"maxBodyBytes\":" + std::to_string(kBody) +
      ",\"proxy\":{\"type\":\"ss\",\"name\":\"k\",\"server\":\"127.0.0.1\",\"port\":" +
      std::to_string(l.kcp) +
      ",\"cipher\":\"aes-256-gcm\",\"password\":\"testpass\",\"plugin\":\"kcptun\",\"plugin-opts\":"
      "{\"key\":\"bench key\",\"crypt\":\"aes\",\"mode\":\"fast2\"}}}";
  double cpu = 0;
  for (auto _ : state) {
    double before = childrenCpu();
    auto r = pp::Run({QUAYLET_FETCH_PATH}, input, {}, std::chrono::seconds(150));
    cpu += childrenCpu() - before;
    if (r.exitCode != 0 || r.out.size() < size_t(kBody)) {
      state.SkipWithError("run failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(r.wall).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBody);
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void BM_DebianClient(benchmark::State& state) {
  Link& l = bed().link(int(state.range(0)));
  double cpu = 0;
  for (auto _ : state) {
    double before = childrenCpu(), side = 0;
    for (auto* d : l.clientSide) side -= peers::CpuSecondsOf(d->Pid());
    auto r = pp::Run({"/usr/bin/curl", "-s", "-m", "120", "--socks5-hostname",
                      "127.0.0.1:" + std::to_string(l.socks), bed().BigUrl(kBody)},
                     "", {}, std::chrono::seconds(150));
    for (auto* d : l.clientSide) side += peers::CpuSecondsOf(d->Pid());
    cpu += childrenCpu() - before + side;
    if (r.exitCode != 0 || r.out.size() != size_t(kBody)) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(r.wall).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBody);
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

#define FETCH_BENCH(f) \
  BENCHMARK(f)->Arg(0)->Arg(10)->Arg(50)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)
FETCH_BENCH(BM_Quaylet);
FETCH_BENCH(BM_DebianClient);

}  // namespace
