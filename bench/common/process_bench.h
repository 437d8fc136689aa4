// Google Benchmark runs whose samples are whole processes: the fetch binary
// through a proxy, or another client, each run from start to exit timed as
// one iteration (manual time), repeated and reported as aggregates.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "proxy_peers.h"

namespace bench {

// The request that makes quaylet-fetch read one body of up to maxBody bytes
// from url through proxy (a JSON object, or "" for none).
inline std::string FetchRequest(const std::string& url, const std::string& proxy, size_t maxBody) {
  std::string r =
      "{\"url\":\"" + url +
      "\",\"allowHttpSubscription\":true,\"timeoutMs\":60000,\"maxBodyBytes\":" + std::to_string(maxBody);
  if (!proxy.empty()) r += ",\"proxy\":" + proxy;
  return r + "}";
}

// Runs argv once per iteration with input on its standard input; a run
// that fails, or writes fewer than minOut bytes (a body shorter than asked)
// or lacks mustHave in its output, ends the benchmark with an error. With
// bytes, the throughput is reported as bytes per iteration.
struct ProcessRun {
  std::vector<std::string> argv;
  std::string input;
  std::map<std::string, std::string> env;
  size_t minOut = 0;
  std::string mustHave;
  int64_t bytes = 0;
  std::chrono::milliseconds timeout{60000};
};

inline void RunProcessTimed(benchmark::State& state, const ProcessRun& run) {
  for (auto _ : state) {
    auto r = proxy_peers::Run(run.argv, run.input, run.env, run.timeout);
    if (r.exitCode != 0 || r.out.size() < run.minOut ||
        (!run.mustHave.empty() && r.out.find(run.mustHave) == std::string::npos)) {
      // What the run said, so a failing case shows why.
      std::string why = "run failed: exit " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") +
                        ", out: " + r.out.substr(0, 300) + ", err: " + r.err.substr(0, 300);
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(r.wall).count());
  }
  if (run.bytes) state.SetBytesProcessed(int64_t(state.iterations()) * run.bytes);
}

}  // namespace bench

// One process per iteration, `reps` repetitions, aggregates only.
#define ZANTOR_PROCESS_BENCH(f, reps) \
  BENCHMARK(f)->UseManualTime()->Iterations(1)->Repetitions(reps)->ReportAggregatesOnly(true)
