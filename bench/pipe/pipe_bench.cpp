// Throughput of the in-memory pipe, bare and under the read-deadline
// emulation (reads without a deadline take the direct path; reads with one
// pay for a background task each).
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "common/net/deadline/conn.h"
#include "common/net/deadline/pipe.h"

namespace {

using namespace zantor;

// Moves state.range(0)-byte writes through the pipe, read with 32 KiB reads.
template <class Wrap>
void run(benchmark::State& state, Wrap wrap) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  auto [a, b] = common::net::deadline::Pipe();
  auto reader = wrap(b);
  std::vector<uint8_t> out(chunk, 0x42);
  std::thread writer([a = a, &out] {
    while (!a->Write(out).err) {
    }
  });
  std::vector<uint8_t> in(32 * 1024);
  size_t total = 0;
  for (auto _ : state) {
    size_t got = 0;
    while (got < chunk) {
      auto r = reader->Read(in);
      if (r.err) {
        state.SkipWithError(r.err.Text().c_str());
        break;
      }
      got += r.n;
    }
    total += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  reader->Close();
  a->Close();
  writer.join();
}

void BM_Pipe(benchmark::State& state) {
  run(state, [](auto end) { return end; });
}
BENCHMARK(BM_Pipe)->Arg(64)->Arg(1500)->Arg(16 * 1024)->Arg(64 * 1024)->UseRealTime();

void BM_DeadlineConnNoDeadline(benchmark::State& state) {
  run(state, [](auto end) { return common::net::deadline::NewConn(end); });
}
BENCHMARK(BM_DeadlineConnNoDeadline)->Arg(1500)->Arg(16 * 1024)->UseRealTime();

void BM_DeadlineConnWithDeadline(benchmark::State& state) {
  run(state, [](auto end) {
    auto c = common::net::deadline::NewConn(end);
    c->SetReadDeadline(runtime::kNoDeadline - std::chrono::hours(1));
    return c;
  });
}
BENCHMARK(BM_DeadlineConnWithDeadline)->Arg(1500)->Arg(16 * 1024)->UseRealTime();

}  // namespace
