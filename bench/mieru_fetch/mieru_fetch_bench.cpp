// The fetch binary through the Mieru adapter (TCP transport) against the Go
// peer's client role + curl --socks5-hostname, both through the Go peer's
// server role, and against ss-local + curl through ss-server with
// xchacha20-ietf-poly1305 (the same AEAD): one 16 MiB plain-HTTP GET per
// run from the test origin on 127.0.0.1, interleaved, medians of the runs.
// Goal: at most 1.0x the Go client's wall time. Processor time counts the
// whole client side: our process; curl plus the Go client or ss-local
// (their processor time read from /proc around each run). Then, in process:
// time to the first response byte with HANDSHAKE_STANDARD against
// HANDSHAKE_NO_WAIT, a dial on an existing underlay against a new one, and
// the threads one session and one underlay add.
//
//   bench_mieru_fetch [runs] [path-to-quaylet-fetch]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_peers.h"
#include "adapter/parser.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "proxy_peers.h"
#include "runtime/context.h"
#include "runtime/io.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
constexpr size_t kBody = 16 << 20;

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? T{} : v[v.size() / 2];
}

struct Sample {
  std::vector<double> wall, cpu;
  std::vector<long> rss;
  void print(const char* name) const {
    std::printf("%-34s %10.0f %14.2f %10.1f\n", name, median(wall), median(cpu), median(rss) / 1024.0);
  }
};

// The process whose command line contains marker (a daemon started here).
pid_t findProcess(const std::string& marker) {
  pid_t found = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream f("/proc/" + std::string(e->d_name) + "/cmdline");
      std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (cmd.find(marker) != std::string::npos && cmd.find("bench_mieru_fetch") == std::string::npos) found = pid;
    }
    closedir(d);
  }
  return found;
}

// User plus system processor time of pid, in ms.
double processCpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  if (fields.size() < 13) return 0;
  const double ticks = double(std::stoll(fields[11]) + std::stoll(fields[12]));
  return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 11;
  std::string tool = argc > 2 ? argv[2] : QUAYLET_FETCH_BIN;
  std::string ssServer = pp::FindProgram("ss-server"), ssLocal = pp::FindProgram("ss-local"),
              curl = pp::FindProgram("curl");
  if (ssServer.empty() || ssLocal.empty() || curl.empty()) {
    std::fprintf(stderr, "bench_mieru_fetch needs ss-server and ss-local (shadowsocks-libev) and curl\n");
    return 2;
  }
  zantor::log::SetOutput(nullptr);
  bench::PeersBed bed(ORIGIN_SCRIPT);
  const uint16_t origin = bed.originHttp;
  const uint16_t server = pp::FreePort(), goClient = pp::FreePort(), ss = pp::FreePort(),
                 local = pp::FreePort();
  const std::string serverAddr = "127.0.0.1:" + std::to_string(server);
  bed.start("mieru-server", {MIERUPEER_BIN, "serve", "-listen", serverAddr, "-users", "alice:s3cret"},
            server);
  const std::string goClientAddr = "127.0.0.1:" + std::to_string(goClient);
  bed.start("mieru-client",
            {MIERUPEER_BIN, "client", "-server", serverAddr, "-user", "alice", "-password", "s3cret",
             "-listen", goClientAddr},
            goClient);
  const char* method = "xchacha20-ietf-poly1305";
  bed.start("ss-server", {ssServer, "-s", "127.0.0.1", "-p", std::to_string(ss), "-k", "bench", "-m", method},
            ss);
  bed.start("ss-local",
            {ssLocal, "-s", "127.0.0.1", "-p", std::to_string(ss), "-l", std::to_string(local), "-b",
             "127.0.0.1", "-k", "bench", "-m", method},
            local);
  if (!bed.failure.empty()) {
    std::fprintf(stderr, "%s\n", bed.failure.c_str());
    return 2;
  }
  const pid_t goClientPid = findProcess("-listen " + goClientAddr);
  const pid_t ssLocalPid = findProcess("-l " + std::to_string(local));
  if (goClientPid == 0 || ssLocalPid == 0) {
    std::fprintf(stderr, "cannot find the Go client or ss-local process\n");
    return 2;
  }

  const std::string url = bed.BigUrl(kBody);
  const std::string mieruMap = R"({"type":"mieru","name":"m","server":"127.0.0.1","port":)" +
                               std::to_string(server) +
                               R"(,"transport":"TCP","username":"alice","password":"s3cret"})";
  peers::RunOptions toolRun;
  toolRun.stdinData = R"({"url":")" + url + R"(","allowHttpSubscription":true,"maxBodyBytes":)" +
                      std::to_string(kBody) + R"(,"timeoutMs":60000,"proxy":)" + mieruMap + "}";
  peers::RunOptions quiet;
  Sample ours, goRoad, ssRoad;
  auto viaProxy = [&](uint16_t port, pid_t helper, Sample& into) -> bool {
    const double before = processCpuMs(helper);
    auto c = peers::Run({curl, "-s", "--socks5-hostname", "127.0.0.1:" + std::to_string(port), url}, quiet);
    const double helperMs = processCpuMs(helper) - before;
    if (c.exitCode != 0 || c.out.size() != kBody) {
      std::fprintf(stderr, "curl through port %u failed: %d with %zu bytes\n", port, c.exitCode, c.out.size());
      return false;
    }
    into.wall.push_back(double(c.wall.count()));
    into.cpu.push_back((double(c.cpu.count()) / 1000.0 + helperMs) / 16);
    into.rss.push_back(c.maxRssKiB);
    return true;
  };
  for (int i = -2; i < runs; ++i) {  // two warm-up rounds
    auto t = peers::Run({tool}, toolRun);
    if (t.exitCode != 0 || t.out.size() < kBody || t.out.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "a fetch failed: %d with %zu bytes out (%s)\n", t.exitCode, t.out.size(),
                   t.out.substr(0, 200).c_str());
      return 1;
    }
    Sample scratch;
    Sample& g = i < 0 ? scratch : goRoad;
    Sample& s = i < 0 ? scratch : ssRoad;
    if (!viaProxy(goClient, goClientPid, g) || !viaProxy(local, ssLocalPid, s)) return 1;
    if (i < 0) continue;
    ours.wall.push_back(double(t.wall.count()));
    ours.cpu.push_back(double(t.cpu.count()) / 1000.0 / 16);
    ours.rss.push_back(t.maxRssKiB);
  }
  std::printf("16 MiB over the Mieru TCP transport, %d runs (medians); CPU is the whole client side\n", runs);
  std::printf("%-34s %10s %14s %10s\n", "", "wall ms", "cpu ms/MiB", "RSS MiB");
  ours.print("quaylet-fetch mieru");
  goRoad.print("curl + Go mieru client");
  ssRoad.print("curl + ss-local xchacha20");
  const double ratio = median(ours.wall) / median(goRoad.wall);
  std::printf("wall ratio against the Go client %.2f (goal <= 1.0x): %s\n", ratio, ratio <= 1.0 ? "met" : "MISSED");
  std::printf("(curl's RSS only for the other roads; the Go client and ss-local run as daemons)\n");

  // In process: time to the first response byte.
  const std::string get = "GET /ttfb HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
  zantor::constant::Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = origin;
  auto proxyWith = [&](const std::string& extra) {
    auto v = zantor::platform::json::ReadValue(mieruMap.substr(0, mieruMap.size() - 1) + extra + "}");
    auto p = zantor::adapter::ParseProxy(*v->AsMap());
    return p ? *p : nullptr;
  };
  // Returns the time to the first byte and whether the session went on an
  // underlay seen before.
  std::set<std::string> seen;
  auto firstByte = [&](const zantor::constant::ProxyPtr& p, bool& reused) -> double {
    auto start = std::chrono::steady_clock::now();
    auto c = p->DialContext(zantor::runtime::Background(), m);
    if (!c) return -1;
    uint8_t b[4096];
    if ((*c)->Write(zantor::runtime::AsBytes(get)).err || (*c)->Read(b).err) return -1;
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    reused = !seen.insert((*c)->LocalAddr().String()).second;
    while (!(*c)->Read(b).err) {
    }
    (*c)->Close();
    return took;
  };
  std::map<std::string, std::vector<double>> ttfb;
  for (const char* mode : {"HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"}) {
    auto p = proxyWith(std::string(R"(,"multiplexing":"MULTIPLEXING_OFF","handshake-mode":")") + mode + "\"");
    for (int i = -2; i < runs * 3; ++i) {
      bool reused = false;
      const double t = firstByte(p, reused);
      if (t < 0) return 1;
      if (i >= 0) ttfb[mode].push_back(t);
    }
    p->Close();
  }
  {
    auto p = proxyWith(R"(,"multiplexing":"MULTIPLEXING_HIGH","handshake-mode":"HANDSHAKE_STANDARD")");
    for (int i = 0; i < runs * 6; ++i) {
      bool reused = false;
      const double t = firstByte(p, reused);
      if (t < 0) return 1;
      ttfb[reused ? "existing" : "new"].push_back(t);
    }
    p->Close();
  }
  std::printf("time to the first byte (medians): HANDSHAKE_STANDARD %.2f ms, HANDSHAKE_NO_WAIT %.2f ms (%zu each, "
              "new underlay each)\n",
              median(ttfb["HANDSHAKE_STANDARD"]), median(ttfb["HANDSHAKE_NO_WAIT"]), ttfb["HANDSHAKE_NO_WAIT"].size());
  std::printf("dial on an existing underlay %.2f ms (%zu), on a new one %.2f ms (%zu)\n", median(ttfb["existing"]),
              ttfb["existing"].size(), median(ttfb["new"]), ttfb["new"].size());

  // Threads: the first session with its new underlay (and the client's
  // start), then a further session on that same underlay.
  {
    // Counts once the threads of earlier phases have gone and new ones
    // have started.
    auto settledCount = [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return threadCount();
    };
    auto p = proxyWith(R"(,"multiplexing":"MULTIPLEXING_HIGH")");
    const size_t base = settledCount();
    auto c1 = p->DialContext(zantor::runtime::Background(), m);
    if (!c1) return 1;
    const size_t first = settledCount() - base;
    std::vector<net::ConnPtr> more;
    long perSession = -1;
    for (int i = 0; i < 16 && perSession < 0; i++) {
      const size_t before = settledCount();
      auto c = p->DialContext(zantor::runtime::Background(), m);
      if (!c) return 1;
      const size_t after = settledCount();
      if ((*c)->LocalAddr().String() == (*c1)->LocalAddr().String()) perSession = long(after) - long(before);
      more.push_back(*c);
    }
    std::printf("threads: the first session with its new underlay adds %zu (the client's start included); a "
                "further session on that underlay adds %ld\n",
                first, perSession);
    for (auto& c : more) c->Close();
    (*c1)->Close();
    p->Close();
  }
  return 0;
}
