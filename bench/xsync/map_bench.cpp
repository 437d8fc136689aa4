// Load throughput of the concurrent map under 8 readers and 1 writer that
// keeps replacing values, against a std::unordered_map behind a
// std::shared_mutex under the same load, in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/xsync/map.h"

namespace {

using zantor::common::xsync::Map;

// Upper bound for the Arg values below, since n indexes straight into the key list.
constexpr size_t kMaxKeys = 100000;

template <class K>
const std::vector<K>& keys() {
  // Built once per key type on first use; if several threads arrive together, one builds it and
  // the rest wait.
  static const std::vector<K> ks = [] {
    std::vector<K> v;
    for (size_t i = 0; i < kMaxKeys; i++) {
      if constexpr (std::is_same_v<K, std::string>) {
        // Connection-id-like texts (36 characters).
        char buf[40];
        // Fields of 8, 4, 4, 4 and 12 digits plus four hyphens make 36 characters: i = 1 gives
        // 9e3779b1-0001-4001-a000-000000009e37.
        std::snprintf(buf, sizeof buf, "%08zx-%04zx-4%03zx-a%03zx-%012zx", i * 2654435761u % 0xffffffffu,
                      i & 0xffff, i & 0xfff, (i >> 3) & 0xfff, i * 40503u);
        v.emplace_back(buf);
      } else {
        // The multiplier is odd, so keeping only the low 32 bits scatters the keys without making
        // two equal.
        v.push_back(static_cast<K>(i * 2654435761u));
      }
    }
    return v;
  }();
  return ks;
}

template <class K>
struct LockFree {
  Map<K, int64_t> m;
  bool Load(const K& k, int64_t& out) {
    auto [v, ok] = m.Load(k);
    out = v;
    return ok;
  }
  void Store(const K& k, int64_t v) { m.Store(k, v); }
};

template <class K>
struct SharedMutex {
  std::shared_mutex mu;
  std::unordered_map<K, int64_t> m;
  bool Load(const K& k, int64_t& out) {
    std::shared_lock lk(mu);
    auto it = m.find(k);
    if (it == m.end()) return false;
    out = it->second;
    return true;
  }
  void Store(const K& k, int64_t v) {
    std::unique_lock lk(mu);
    m[k] = v;
  }
};

// Xorshift step that advances the caller's state in place. Zero would stay zero for good, so a
// seed must be nonzero.
inline uint64_t nextRandom(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// Each reader thread runs its own call of this function, so what they share is static. Thread 0
// fills the map and starts the writer before the timed loop. The benchmark library holds the
// threads together at the loop's start and end, so the others may use m and n only inside it.
template <class M, class K>
void BM_LoadWithOneWriter(benchmark::State& state) {
  static M* m;
  static std::atomic<bool> stop;
  static std::atomic<int64_t> writes;
  static std::thread writer;
  static size_t n;
  const auto& ks = keys<K>();
  if (state.thread_index() == 0) {
    m = new M;
    n = static_cast<size_t>(state.range(0));
    for (size_t i = 0; i < n; i++) m->Store(ks[i], static_cast<int64_t>(i));
    stop = false;
    writes = 0;
    writer = std::thread([&ks] {
      uint64_t x = 0x9e3779b97f4a7c15ULL;
      int64_t w = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // Picks only among the n keys already stored, so values are replaced and the map does not
        // grow.
        m->Store(ks[nextRandom(x) % n], w++);
      }
      writes = w;
    });
  }
  // Adding 1 keeps thread 0's seed off zero, and each reader gets its own key sequence.
  uint64_t x = 0x2545f4914f6cdd1dULL * (state.thread_index() + 1);
  int64_t found = 0;
  for (auto _ : state) {
    int64_t v = 0;
    found += m->Load(ks[nextRandom(x) % n], v);
    benchmark::DoNotOptimize(v);
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // The writer must have ended before its count is read and the map is deleted.
    stop = true;
    writer.join();
    state.counters["writes/s"] =
        benchmark::Counter(static_cast<double>(writes.load()), benchmark::Counter::kIsRate);
    delete m;
  }
}

// The cost of one lookup with nobody else about.
template <class M, class K>
void BM_LoadAlone(benchmark::State& state) {
  const auto& ks = keys<K>();
  const size_t n = static_cast<size_t>(state.range(0));
  M m;
  for (size_t i = 0; i < n; i++) m.Store(ks[i], static_cast<int64_t>(i));
  // A fixed seed makes both map types look up the same keys in the same order.
  uint64_t x = 0x2545f4914f6cdd1dULL;
  for (auto _ : state) {
    int64_t v = 0;
    m.Load(ks[nextRandom(x) % n], v);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_LoadAlone, LockFree<std::string>, std::string)->Arg(1000)->Arg(100000);
BENCHMARK_TEMPLATE(BM_LoadAlone, SharedMutex<std::string>, std::string)->Arg(1000)->Arg(100000);
BENCHMARK_TEMPLATE(BM_LoadWithOneWriter, LockFree<std::string>, std::string)
    ->Arg(1000)
    ->Arg(100000)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_LoadWithOneWriter, SharedMutex<std::string>, std::string)
    ->Arg(1000)
    ->Arg(100000)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_LoadWithOneWriter, LockFree<uint32_t>, uint32_t)
    ->Arg(1000)
    ->Arg(100000)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_LoadWithOneWriter, SharedMutex<uint32_t>, uint32_t)
    ->Arg(1000)
    ->Arg(100000)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
