// Whole-process 16 MiB fetches (the tool's answer limit) through the MASQUE
// adapter, over HTTP/3 and over HTTP/2, on the interop suite's bed: the
// tool in the client namespace, the Go CONNECT-IP server moving the packets
// to a TUN device in the server namespace, the origin behind it. Per run:
// wall time (the process from start to exit, its handshake included), MB/s,
// packets per second through the pumps (the server's TUN device counts each
// packet the tunnel carried, both ways), CPU per MiB and peak RSS of the
// tool. Runs of the two forms alternate; medians.
//
//   bench_masque [runs]   (default 1)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "masque_bed.h"
#include "process_run.h"

namespace {

constexpr size_t kBody = 16 << 20;

struct Run {
  double wall = 0, cpu = 0;  // seconds
  long rss = 0;              // KiB
  double packets = 0;        // through the tunnel, both ways
};

// The packets the server's TUN device has moved so far (received plus sent).
double tunPackets(const peers::MasqueBed& bed) {
  double n = 0;
  for (const char* dir : {"rx", "tx"}) {
    peers::RunOptions o;
    auto r = peers::Run(bed.ns.In(bed.ns.Server(0), {"/bin/cat", "/sys/class/net/" + bed.masqueTun +
                                                                        "/statistics/" + dir + "_packets"}),
                        o);
    n += std::atof(r.out.c_str());
  }
  return n;
}

double median(std::vector<double> v) { return bench::Median(std::move(v)); }

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 1;
  peers::MasqueBed bed({QUAYLET_FETCH_PATH, ORIGIN_SCRIPT, MASQUEPEER_PATH});
  bed.Start(false);
  if (!bed.failure.empty()) {
    std::fprintf(stderr, "bench_masque: %s\n", bed.failure.c_str());
    return 2;
  }
  struct Form {
    const char* name;
    std::string extra;
    std::vector<Run> runs;
  } forms[] = {{"masque h3, 16 MiB", ""}, {"masque h2, 16 MiB", R"(,"network":"h2")"}};
  std::string url = "http://10.95.0.1:8080/big?n=" + std::to_string(kBody);
  std::printf("load average at start: %.2f; %d run(s) of each form, alternating; medians\n", bench::LoadAverage(),
              runs);
  for (int i = 0; i < runs; ++i) {
    for (auto& f : forms) {
      double before = tunPackets(bed);
      auto r = bed.Fetch(url, bed.Proxy(f.extra), 120000, kBody);
      double after = tunPackets(bed);
      if (r.out.find("\"ok\":true") == std::string::npos) {
        std::fprintf(stderr, "%s: fetch failed: %.300s %.300s\n", f.name, r.out.c_str(), r.err.c_str());
        return 1;
      }
      f.runs.push_back({double(r.wall.count()) / 1000, double(r.cpu.count()) / 1e6, r.maxRssKiB, after - before});
    }
  }
  double mib = double(kBody) / (1 << 20);
  for (auto& f : forms) {
    std::vector<double> wall, cpu, rss, pps;
    for (auto& r : f.runs) {
      wall.push_back(r.wall);
      cpu.push_back(r.cpu);
      rss.push_back(double(r.rss));
      pps.push_back(r.packets / r.wall);
    }
    double w = median(wall);
    std::printf("%-20s wall %7.3f s  %7.1f MB/s  %8.0f packets/s  cpu %6.2f ms/MiB  peak rss %6.0f KiB\n", f.name, w,
                double(kBody) / 1e6 / w, median(pps), median(cpu) * 1000 / mib, median(rss));
  }
  std::printf("load average at end: %.2f\n", bench::LoadAverage());
  return 0;
}
