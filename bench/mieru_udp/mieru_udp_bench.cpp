// The fetch binary through the Mieru adapter over the UDP transport, against
// the Go peer's UDP underlay, with a lossy relay in front of it dropping 0,
// 1 and 5 % of the datagrams each way (as many reordered, a few
// duplicated), beside the TCP transport against the Go peer's TCP server on
// a clean link (the relay carries datagrams only): one 16 MiB plain-HTTP
// GET per run, medians of the runs. Goals: at 0 % at most 1.5x the TCP
// transport's wall time; at 5 % it completes. Reported: goodput, processor
// time of the fetching process, and the datagrams the relay was offered
// each way against the clean run (the retransmission ratio; the body flows
// from the server, so the server's retransmissions dominate the downward
// figure, the client's acknowledgements the upward one).
// Then, in process: the processor time one open, idle UDP session costs
// over 30 s (heartbeats only).
//
//   bench_mieru_udp [runs] [path-to-quaylet-fetch]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "bench_peers.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/lossy.h"
#include "platform/net/tcp.h"
#include "process_bench.h"
#include "proxy_peers.h"
#include "runtime/context.h"
#include "runtime/io.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
namespace nt = zantor::platform::net::nettest;
constexpr size_t kBody = 16 << 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double selfCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](timeval t) { return double(t.tv_sec) * 1000 + double(t.tv_usec) / 1000; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

std::string proxyMap(uint16_t port, const char* transport) {
  return R"({"type":"mieru","name":"m","server":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"transport":")" + transport + R"(","username":"alice","password":"s3cret"})";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string tool = argc > 2 ? argv[2] : QUAYLET_FETCH_BIN;
  zantor::log::SetOutput(nullptr);
  bench::PeersBed bed(ORIGIN_SCRIPT);
  const uint16_t origin = bed.originHttp;
  const uint16_t tcpServer = pp::FreePort(), udpServer = pp::FreePort(true);
  bed.start(
      "mieru-tcp",
      {MIERUPEER_BIN, "serve", "-listen", "127.0.0.1:" + std::to_string(tcpServer), "-users", "alice:s3cret"},
      tcpServer);
  bed.start("mieru-udp",
            {MIERUPEER_BIN, "serve", "-listen", "127.0.0.1:" + std::to_string(udpServer), "-users",
             "alice:s3cret", "-udp", "1"},
            udpServer, true);
  if (!bed.failure.empty()) {
    std::fprintf(stderr, "%s\n", bed.failure.c_str());
    return 2;
  }

  const std::string url = bed.BigUrl(kBody);
  auto fetchOnce = [&](const std::string& proxy, double& wallMs, double& cpuMs) -> bool {
    peers::RunOptions o;
    o.stdinData = bench::FetchRequest(url, proxy, kBody);
    o.timeout = std::chrono::milliseconds(150000);
    auto t = peers::Run({tool}, o);
    if (t.exitCode != 0 || t.out.size() < kBody || t.out.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "a fetch failed: %d with %zu bytes out (%s)\n", t.exitCode, t.out.size(),
                   t.out.substr(0, 200).c_str());
      return false;
    }
    wallMs = double(t.wall.count());
    cpuMs = double(t.cpu.count()) / 1000.0;
    return true;
  };

  std::printf("16 MiB over the Mieru transports, %d runs each (medians)\n", runs);
  std::printf("%-22s %10s %12s %10s %14s %14s\n", "", "wall ms", "goodput MB/s", "cpu ms", "datagrams up",
              "datagrams down");
  double tcpWall = 0;
  {
    std::vector<double> wall, cpu;
    for (int i = -1; i < runs; i++) {
      double w = 0, c = 0;
      if (!fetchOnce(proxyMap(tcpServer, "TCP"), w, c)) return 1;
      if (i < 0) continue;
      wall.push_back(w);
      cpu.push_back(c);
    }
    tcpWall = median(wall);
    std::printf("%-22s %10.0f %12.1f %10.0f %14s %14s\n", "TCP, clean link", tcpWall, kBody / 1e3 / tcpWall,
                median(cpu), "-", "-");
  }
  double udpClean = 0, upClean = 0, downClean = 0;
  for (double loss : {0.0, 0.01, 0.05}) {
    std::vector<double> wall, cpu, up, down;
    for (int i = -1; i < runs; i++) {
      nt::LossyRelay relay(udpServer, {.drop = loss, .reorder = loss, .duplicate = loss / 5, .seed = uint64_t(7 + i)});
      double w = 0, c = 0;
      if (!fetchOnce(proxyMap(relay.Port(), "UDP"), w, c)) return 1;
      if (i < 0) continue;
      wall.push_back(w);
      cpu.push_back(c);
      up.push_back(double(relay.toServer->Offered()));
      down.push_back(double(relay.toClient->Offered()));
    }
    if (loss == 0) {
      udpClean = median(wall);
      upClean = median(up);
      downClean = median(down);
    }
    char name[64];
    std::snprintf(name, sizeof name, "UDP, %.0f %% loss", loss * 100);
    std::printf("%-22s %10.0f %12.1f %10.0f %8.0f (%.2fx) %8.0f (%.2fx)\n", name, median(wall), kBody / 1e3 / median(wall),
                median(cpu), median(up), median(up) / upClean, median(down), median(down) / downClean);
  }
  const double ratio = udpClean / tcpWall;
  std::printf("UDP at 0 %% against TCP: %.2fx (goal <= 1.5x): %s; 5 %% completed\n", ratio,
              ratio <= 1.5 ? "met" : "MISSED");

  // One open, idle UDP session: its processor time over 30 s.
  auto target = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  auto v = zantor::platform::json::ReadValue(proxyMap(udpServer, "UDP"));
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  if (!target || !p) return 1;
  zantor::constant::Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = (*target)->Addr().port;
  auto c = (*p)->DialContext(zantor::runtime::Background(), m);
  if (!c) return 1;
  auto s = (*target)->Accept();
  if (!s || (*c)->Write(zantor::runtime::AsBytes("ping")).err) return 1;
  uint8_t b[4];
  if (zantor::runtime::ReadFull(**s, b).err) return 1;
  const double before = selfCpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const double idle = selfCpuMs() - before;
  std::printf("one idle UDP session over 30 s: %.1f ms of processor time (%.3f %% of one core)\n", idle,
              idle / 300.0);
  (*c)->Close();
  (*p)->Close();
  return 0;
}
