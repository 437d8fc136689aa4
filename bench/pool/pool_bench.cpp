// Buffer pool throughput, single-threaded and from 8 threads at once, with
// a count of heap allocations inside the timed loop: the global operator new
// is replaced by one that counts its calls per thread, and each benchmark
// reports the calls its loop made ("heap_allocs", summed over threads),
// which stays 0 once the pools are warm.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "platform/buf/buf.h"
#include "platform/pool/pool.h"

namespace {
thread_local uint64_t newCalls = 0;
}  // namespace

// The replacements below pair malloc with free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  ++newCalls;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  ++newCalls;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace zantor;

// Fills the shared pools before the threads start, with more arrays of each
// benchmarked size than all threads together hold at once, so the timed loops
// see the steady state only.
void warmPools(const benchmark::State&) {
  constexpr size_t kSizes[] = {64, 100, 512, 1500, 2048, 4096, 16384, 32768, 65536};
  constexpr int kPerClass = 24;
  platform::pool::Slice held[std::size(kSizes)][kPerClass];
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    for (auto& s : held[i]) s = platform::pool::Get(kSizes[i]);
  }
  for (auto& row : held) {
    for (auto& s : row) (void)platform::pool::Put(s);
  }
}

void reportAllocs(benchmark::State& state, uint64_t before) {
  state.counters["heap_allocs"] = benchmark::Counter(static_cast<double>(newCalls - before));
}

void BM_PoolGetPut(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  uint64_t before = newCalls;
  for (auto _ : state) {
    platform::pool::Slice s = platform::pool::Get(size);
    benchmark::DoNotOptimize(s.ptr);
    (void)platform::pool::Put(s);
  }
  reportAllocs(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolGetPut)
    ->Arg(64)
    ->Arg(1500)
    ->Arg(16384)
    ->Arg(65536)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(warmPools);

// Several arrays held at once, as a connection holds a read and a write
// buffer and a header.
void BM_PoolGetPutBatch(benchmark::State& state) {
  constexpr size_t kSizes[] = {512, 2048, 16384, 100, 4096, 65536, 64, 32768};
  uint64_t before = newCalls;
  platform::pool::Slice held[std::size(kSizes)];
  for (auto _ : state) {
    for (size_t i = 0; i < std::size(kSizes); ++i) held[i] = platform::pool::Get(kSizes[i]);
    benchmark::DoNotOptimize(held);
    for (auto& s : held) (void)platform::pool::Put(s);
  }
  reportAllocs(state, before);
  state.SetItemsProcessed(state.iterations() * std::size(kSizes));
}
BENCHMARK(BM_PoolGetPutBatch)->Threads(1)->Threads(8)->UseRealTime()->Setup(warmPools);

void BM_BufferPacket(benchmark::State& state) {
  uint64_t before = newCalls;
  for (auto _ : state) {
    platform::buf::Buffer b = platform::buf::NewPacket();
    b.Advance(64);
    (void)b.WriteZeroN(1200);
    b.ExtendHeader(16)[0] = 1;
    benchmark::DoNotOptimize(b.Bytes().data());
    b.Release();
  }
  reportAllocs(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferPacket)->Threads(1)->Threads(8)->UseRealTime()->Setup(warmPools);

// The same work with plain heap arrays, for comparison.
void BM_HeapNewDelete(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  uint64_t before = newCalls;
  for (auto _ : state) {
    auto* p = new uint8_t[size];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
  reportAllocs(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeapNewDelete)->Arg(1500)->Arg(16384)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
