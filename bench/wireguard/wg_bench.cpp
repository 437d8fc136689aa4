// Whole-process fetches through WireGuard between two network namespaces
// (root): wireguard-go serves on a TUN device in the server namespace, an
// origin answers there; the client namespace has no route to the tunnel.
//   ours:  wg_probe (the fetch's road through the wireguard adapter, without
//          the fetch's 16 MiB answer limit), a 64 MiB body per run, its
//          handshake included;
//   curl:  curl through a wireguard-go client in the client namespace, the
//          tunnel already up; its CPU adds what wireguard-go used meanwhile.
// Then the same with 10 ms of delay each way (20 ms round trip) by a relay
// in front of the server (the machine's kernel has no netem), and the
// quaylet-fetch binary itself against curl at 16 MiB (its answer limit).
// Medians of the runs: wall time, CPU per MiB and peak RSS.
//
//   bench_wireguard [runs]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "netns.h"
#include "process_run.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kBig = 64 << 20;
constexpr size_t kFetchMax = 16 << 20;

using Sample = bench::RunFigures;
using bench::Median;
using bench::ReportMedians;

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  for (const char* p : {"wireguard-go", "wg", "curl"}) {
    if (peers::FindProgram(p).empty()) {
      std::fprintf(stderr, "bench_wireguard needs %s\n", p);
      return 2;
    }
  }
  peers::ScratchDir dir;
  peers::NetnsBed ns(1);
  if (!ns.Failure().empty()) {
    std::fprintf(stderr, "bench_wireguard: %s\n", ns.Failure().c_str());
    return 2;
  }
  std::string srv = ns.Server(0), cli = ns.Client();
  std::vector<std::unique_ptr<peers::Daemon>> daemons;
  daemons.push_back(std::make_unique<peers::Daemon>(
      ns.In(srv, {"/usr/bin/env", "ORIGIN_HOST=0.0.0.0", "/usr/bin/python3", ORIGIN_SCRIPT, "8080", "-"}),
      dir.File("origin.log")));
  auto [ourPriv, ourPub] = peers::WireguardKeyPair();
  auto [curlPriv, curlPub] = peers::WireguardKeyPair();
  peers::WireguardGo server;
  std::string failure = peers::StartWireguardGo(ns, dir, srv, ns.IfName("wgbs"), 51820, "10.97.0.1", ourPub,
                                                "10.97.0.2", "", server);
  std::string wg = peers::FindProgram("wg");
  auto must = [&](const std::string& where, std::vector<std::string> argv) {
    if (failure.empty()) failure = ns.Must(where, std::move(argv));
  };
  must(srv, {wg, "set", server.iface, "peer", curlPub, "allowed-ips", "10.97.0.3/32"});
  must(srv, {ns.Ip(), "route", "replace", "10.97.0.3/32", "dev", server.iface});
  // curl's side: wireguard-go as the client, 10.97.0.3.
  std::string wgc = ns.IfName("wgbc");
  daemons.push_back(std::make_unique<peers::Daemon>(ns.In(cli, {peers::FindProgram("wireguard-go"), "-f", wgc}),
                                                    dir.File("wgc.log")));
  peers::Daemon* wgClient = daemons.back().get();
  for (int i = 0; i < 500 && ::access(("/var/run/wireguard/" + wgc + ".sock").c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(10ms);
  std::string curlKeyFile = dir.Write("curl.key", curlPriv + "\n");
  auto setEndpoint = [&](uint16_t port) {
    must(cli, {wg, "set", wgc, "private-key", curlKeyFile, "peer", server.publicKey, "endpoint",
               ns.ServerAddr(0) + ":" + std::to_string(port), "allowed-ips", "10.97.0.0/24"});
  };
  setEndpoint(51820);
  must(cli, {ns.Ip(), "addr", "add", "10.97.0.3/24", "dev", wgc});
  must(cli, {ns.Ip(), "link", "set", wgc, "up"});
  daemons.push_back(std::make_unique<peers::Daemon>(
      ns.In(srv, {DELAY_RELAY, ns.ServerAddr(0), "51825", "127.0.0.1", "51820", "10"}), dir.File("relay.log")));
  std::this_thread::sleep_for(300ms);
  if (!failure.empty()) {
    std::fprintf(stderr, "bench_wireguard: %s\n", failure.c_str());
    return 1;
  }

  auto proxy = [&](uint16_t port) {
    return R"({"type":"wireguard","name":"wg","server":")" + ns.ServerAddr(0) + R"(","port":)" +
           std::to_string(port) + R"(,"ip":"10.97.0.2","private-key":")" + ourPriv + R"(","public-key":")" +
           server.publicKey + R"("})";
  };
  auto curl = [&](size_t bytes) {
    pid_t wgPid = wgClient->Pid();
    double before = peers::CpuSecondsOf(wgPid);
    peers::RunOptions o;
    o.timeout = 600s;
    auto r = peers::Run(ns.In(cli, {peers::FindProgram("curl"), "-s", "-o", "/dev/null", "-w", "%{size_download}",
                                    "http://10.97.0.1:8080/big?n=" + std::to_string(bytes)}),
                        o);
    if (r.out != std::to_string(bytes)) std::fprintf(stderr, "curl: %s %s\n", r.out.c_str(), r.err.c_str());
    return Sample{double(r.wall.count()) / 1000, double(r.cpu.count()) / 1e6 + peers::CpuSecondsOf(wgPid) - before,
                  r.maxRssKiB + peers::PeakRssKiBOf(wgPid)};
  };
  auto probe = [&](uint16_t port, size_t bytes) {
    peers::RunOptions o;
    o.timeout = 600s;
    auto r = peers::Run(ns.In(cli, {WG_PROBE, proxy(port), "10.97.0.1:8080", "/big?n=" + std::to_string(bytes)}), o);
    if (r.out != "bytes " + std::to_string(bytes) + "\n") std::fprintf(stderr, "probe: %s %s\n", r.out.c_str(), r.err.c_str());
    return Sample{double(r.wall.count()) / 1000, double(r.cpu.count()) / 1e6, r.maxRssKiB};
  };
  auto tool = [&](size_t bytes) {
    peers::RunOptions o;
    o.timeout = 600s;
    o.stdinData = R"({"url":"http://10.97.0.1:8080/big?n=)" + std::to_string(bytes) +
                  R"(","allowHttpSubscription":true,"timeoutMs":120000,"maxBodyBytes":)" + std::to_string(bytes) +
                  R"(,"proxy":)" + proxy(51820) + "}";
    auto r = peers::Run(ns.In(cli, {QUAYLET_FETCH_PATH}), o);
    if (r.out.find("\"ok\":true") == std::string::npos) std::fprintf(stderr, "fetch: %.200s\n", r.out.c_str());
    return Sample{double(r.wall.count()) / 1000, double(r.cpu.count()) / 1e6, r.maxRssKiB};
  };

  std::string load;
  {
    std::ifstream f("/proc/loadavg");
    std::getline(f, load);
  }
  std::printf("load average at start: %s; %d runs each, medians\n", load.c_str(), runs);
  (void)curl(1 << 20);  // curl's tunnel up before its runs
  std::vector<Sample> ours, theirs, oursFetch, theirsFetch;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(probe(51820, kBig));
    theirs.push_back(curl(kBig));
  }
  ReportMedians("wireguard adapter, 64 MiB", ours, kBig);
  ReportMedians("curl via wireguard-go, 64 MiB", theirs, kBig);
  for (int i = 0; i < runs; ++i) {
    oursFetch.push_back(tool(kFetchMax));
    theirsFetch.push_back(curl(kFetchMax));
  }
  ReportMedians("quaylet-fetch, 16 MiB", oursFetch, kFetchMax);
  ReportMedians("curl via wireguard-go, 16 MiB", theirsFetch, kFetchMax);

  setEndpoint(51825);
  (void)curl(1 << 20);
  std::vector<Sample> oursSlow, theirsSlow;
  int slowRuns = std::max(1, runs / 2);
  for (int i = 0; i < slowRuns; ++i) {
    oursSlow.push_back(probe(51825, kBig));
    theirsSlow.push_back(curl(kBig));
  }
  ReportMedians("wireguard adapter, 64 MiB, 20 ms", oursSlow, kBig);
  ReportMedians("curl via wireguard-go, 64 MiB, 20 ms", theirsSlow, kBig);
  {
    std::ifstream f("/proc/loadavg");
    std::getline(f, load);
  }
  std::printf("load average at end: %s\n", load.c_str());
  return 0;
}
