// Whole-process fetches through OpenVPN between two network namespaces
// (root): Debian's openvpn serves UDP with tls-crypt and AES-128-GCM on a
// TUN device in the server namespace, an origin answers there; the client
// namespace has no route to the tunnel.
//   ours:  the fetch's road through the openvpn adapter (bench/wireguard's
//          probe, without the fetch's 16 MiB answer limit), a 64 MiB body
//          per run, its handshake included;
//   curl:  curl through Debian's openvpn client in the client namespace,
//          the tunnel already up; its CPU adds what openvpn used meanwhile.
// Then the handshake alone (the adapter's first dial, in this process from
// the client namespace) directly and through a relay that loses 5 % of the
// datagrams each way. Medians of the runs.
//
//   bench_openvpn [runs]
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "adapter/outbound/openvpn.h"
#include "adapter/outbound/parse.h"
#include "log/log.h"
#include "netns.h"
#include "process_run.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/lossy.h"

namespace {

using namespace std::chrono_literals;
namespace ob = zantor::adapter::outbound;
namespace net = zantor::platform::net;

// 67,108,864 bytes: the size asked of the origin, the size each fetch is checked against, and the
// size given to the report.
constexpr size_t kBig = 64 << 20;

using Sample = bench::RunFigures;
using bench::Median;
using bench::ReportMedians;



}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so there is at least one run; without
  // an argument there are 3.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  zantor::log::SetOutput(nullptr);
  for (const char* p : {"openvpn", "curl"}) {
    if (peers::FindProgram(p).empty()) {
      std::fprintf(stderr, "bench_openvpn needs %s\n", p);
      return 2;
    }
  }
  // The scratch directory and the namespaces are declared before the daemons, so they are
  // destroyed after them: the processes stop while their files and network still exist.
  peers::ScratchDir dir;
  peers::NetnsBed ns(1);
  if (!ns.Failure().empty()) {
    std::fprintf(stderr, "bench_openvpn: %s\n", ns.Failure().c_str());
    return 2;
  }
  std::string failure = peers::MakeOpenVPNFiles(dir);
  if (!failure.empty()) {
    std::fprintf(stderr, "bench_openvpn: %s\n", failure.c_str());
    return 1;
  }
  std::string d = dir.Path(), srv = ns.Server(0), cli = ns.Client();
  std::vector<std::unique_ptr<peers::Daemon>> daemons;
  // Starts a daemon and polls its log for the ready text, at most 1,000 times 10 ms, about 10 s.
  // Only the first failure is kept, so the caller can start several and check once. The returned
  // pointer stays valid as the vector grows, because the vector owns the daemons through
  // unique_ptr.
  auto start = [&](const std::string& name, std::vector<std::string> argv, const std::string& ready) {
    daemons.push_back(std::make_unique<peers::Daemon>(argv, dir.File(name + ".log")));
    auto* dm = daemons.back().get();
    for (int i = 0; i < 1000 && !ready.empty() && dm->Log().find(ready) == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    if (!ready.empty() && dm->Log().find(ready) == std::string::npos && failure.empty())
      failure = name + " did not start: " + dm->Log();
    return dm;
  };
  start("origin", ns.In(srv, {"/usr/bin/env", "ORIGIN_HOST=0.0.0.0", "/usr/bin/python3", ORIGIN_SCRIPT, "8080", "-"}),
        "");
  // Settings the two ends must share, above all the tls-crypt key and the cipher; keeping them in
  // one string keeps them equal.
  std::string common = "dev tun\nca " + d + "/root.crt\ntls-crypt " + d + "/tc.key\ndata-ciphers AES-128-GCM\nverb 3\n";
  std::string serverConf = common + "proto udp4\nport 1194\ntopology subnet\nserver 10.99.0.0 255.255.255.0\ncert " +
                           d + "/server.crt\nkey " + d + "/server.key\ndh none\nduplicate-cn\n";
  start("server", ns.In(srv, {peers::FindProgram("openvpn"), "--config", dir.Write("server.conf", serverConf)}),
        "Initialization Sequence Completed");
  // nobind lets the client use any free local port, and route-nopull makes it ignore routes pushed
  // by the server.
  std::string clientConf = common + "client\nproto udp4\nremote " + ns.ServerAddr(0) +
                           " 1194\nnobind\ncert " + d + "/client.crt\nkey " + d + "/client.key\nroute-nopull\n";
  auto* ovpnClient = start("client", ns.In(cli, {peers::FindProgram("openvpn"), "--config",
                                                 dir.Write("client.conf", clientConf)}),
                           "Initialization Sequence Completed");
  if (!failure.empty()) {
    std::fprintf(stderr, "bench_openvpn: %s\n", failure.c_str());
    return 1;
  }
  // Host and port are parameters so that the same settings can aim at the server or at a relay.
  // The PEM files are embedded as quoted JSON strings, since their line breaks must be escaped.
  auto proxy = [&](const std::string& host, uint16_t port) {
    return R"({"type":"openvpn","name":"vpn","server":")" + host + R"(","port":)" + std::to_string(port) +
           R"(,"ca":)" + peers::JsonQuote(peers::ReadFile(d + "/root.crt")) + R"(,"tls-crypt":)" + peers::JsonQuote(peers::ReadFile(d + "/tc.key")) +
           R"(,"cert":)" + peers::JsonQuote(peers::ReadFile(d + "/client.crt")) + R"(,"key":)" + peers::JsonQuote(peers::ReadFile(d + "/client.key")) +
           "}";
  };
  // The openvpn client runs across all the fetches, so its CPU is taken as the difference before
  // and after this one and added to curl's. Its peak memory is added as well. A wrong size is
  // reported on standard error, but the sample is still returned.
  auto curl = [&](size_t bytes) {
    pid_t pid = ovpnClient->Pid();
    double before = peers::CpuSecondsOf(pid);
    peers::RunOptions o;
    o.timeout = 600s;
    auto r = peers::Run(ns.In(cli, {peers::FindProgram("curl"), "-s", "-o", "/dev/null", "-w", "%{size_download}",
                                    "http://10.99.0.1:8080/big?n=" + std::to_string(bytes)}),
                        o);
    if (r.out != std::to_string(bytes)) std::fprintf(stderr, "curl: %s %s\n", r.out.c_str(), r.err.c_str());
    return Sample{double(r.wall.count()) / 1000, double(r.cpu.count()) / 1e6 + peers::CpuSecondsOf(pid) - before,
                  r.maxRssKiB + peers::PeakRssKiBOf(pid)};
  };
  // Each call is a new process with a new adapter, so the handshake falls inside its wall time.
  // For kBig the expected output is exactly "bytes 67108864" and a newline.
  auto probe = [&](size_t bytes) {
    peers::RunOptions o;
    o.timeout = 600s;
    auto r = peers::Run(ns.In(cli, {FETCH_PROBE, proxy(ns.ServerAddr(0), 1194), "10.99.0.1:8080",
                                    "/big?n=" + std::to_string(bytes)}),
                        o);
    if (r.out != "bytes " + std::to_string(bytes) + "\n")
      std::fprintf(stderr, "probe: %s %s\n", r.out.c_str(), r.err.c_str());
    return Sample{double(r.wall.count()) / 1000, double(r.cpu.count()) / 1e6, r.maxRssKiB};
  };

  std::printf("load average at start: %.2f; %d runs each, medians\n", bench::LoadAverage(), runs);
  (void)curl(1 << 20);
  std::vector<Sample> ours, theirs;
  // The two sides take turns, so a slow change in the machine's load falls on both.
  for (int i = 0; i < runs; ++i) {
    ours.push_back(probe(kBig));
    theirs.push_back(curl(kBig));
  }
  ReportMedians("openvpn adapter, 64 MiB", ours, kBig);
  ReportMedians("curl via openvpn 2.6 client, 64 MiB", theirs, kBig);

  // The handshake: the first dial of a fresh adapter, from the client
  // namespace (this thread's tasks are born there).
  std::thread t([&] {
    // setns moves only the calling thread, which is why this part has a thread of its own: the
    // main thread stays in its original network namespace.
    int fd = open(("/run/netns/" + cli).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "bench_openvpn: cannot enter %s\n", cli.c_str());
      return;
    }
    close(fd);
    for (double loss : {0.0, 0.05}) {
      std::vector<double> ms;
      int failed = 0;
      // At least 5 handshakes per loss rate: 3 runs give 9, while 1 run gives 5 rather than 3.
      for (int i = 0; i < std::max(5, runs * 3); ++i) {
        // A new relay for each handshake, seeded by the index: 100, 101 and so on. The seeds
        // repeat for both loss rates and each time the program runs.
        net::nettest::LossyRelay relay(net::AddrPort{*net::IP::Parse(ns.ServerAddr(0)), 1194},
                                       net::nettest::Lossy{.drop = loss, .seed = uint64_t(100 + i)});
        auto v = zantor::platform::json::ReadValue(proxy("127.0.0.1", relay.Port()));
        auto a = ob::ParseOpenVPN(*v->AsMap(), ob::BasicOption{});
        if (!a) return;
        zantor::constant::Metadata m;
        m.DstIP = *net::IP::Parse("10.99.0.1");
        m.DstPort = 8080;
        auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 60s);
        // The clock covers DialContext alone; starting the relay and parsing the settings come
        // before it.
        auto t0 = std::chrono::steady_clock::now();
        auto c = (*a)->DialContext(ctx, m);
        auto took = std::chrono::steady_clock::now() - t0;
        cancel();
        if (c) {
          ms.push_back(std::chrono::duration<double, std::milli>(took).count());
          (*c)->Close();
        } else {
          ++failed;
        }
        (*a)->Close();
      }
      // The median and the maximum below need at least one sample.
      if (ms.empty()) {
        std::printf("handshake at %2.0f %% loss: every run failed\n", loss * 100);
        continue;
      }
      // Sorting puts the slowest handshake last, where ms.back() reads it as the maximum.
      std::sort(ms.begin(), ms.end());
      std::printf("handshake + first connection at %2.0f %% loss: median %7.1f ms, max %7.1f ms (%zu runs, %d failed)\n",
                  loss * 100, Median(ms), ms.back(), ms.size(), failed);
    }
  });
  // The thread uses main's locals by reference, so it must end before they go away.
  t.join();
  std::printf("load average at end: %.2f\n", bench::LoadAverage());
  return 0;
}
