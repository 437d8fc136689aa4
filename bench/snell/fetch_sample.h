// The medians of whole-process fetch samples that the Snell benchmarks
// print: wall time, processor time per MiB of a 16 MiB body, peak RSS.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

#include "proxy_peers.h"

namespace snell_bench {

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Sample {
  std::vector<double> wall, cpu;
  std::vector<long> rss;
  void add(const peers::RunResult& r) {
    wall.push_back(double(r.wall.count()));
    cpu.push_back(double(r.cpu.count()) / 1000.0 / 16);
    rss.push_back(r.maxRssKiB);
  }
  void print(const char* name) const {
    std::printf("%-28s %10.0f %14.2f %10.1f\n", name, median(wall), median(cpu), median(rss) / 1024.0);
  }
};

}  // namespace snell_bench
