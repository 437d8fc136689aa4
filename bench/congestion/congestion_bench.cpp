// Cost of one acknowledgement event of 100 packets for each controller, in
// steady state: each iteration sends 100 packets and acknowledges the 100
// sent one iteration earlier (the transport's sequence: RTT sample,
// MaybeExitSlowStart, OnPacketAcked per packet, one OnCongestionEventEx).
// The global operator new counts its calls; "heap_allocs" is the number the
// timed loop made per event, which must be 0 once the sampler's tables have
// grown to the flight.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "transport/tuic/congestion_choice/congestion_choice.h"
#include "transport/tuic/congestion_v2/test_rtt_stats.h"

namespace {
uint64_t newCalls = 0;
}  // namespace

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
using namespace std::chrono_literals;
using platform::quic::AckedPacketInfo;
using platform::quic::LostPacketInfo;

constexpr int kBatch = 100;
constexpr uint64_t kSize = 1280;

struct Driver {
  explicit Driver(const char* name, const char* profile)
      : cc(transport::tuic::congestion_choice::NewCongestionController(name, 0, profile, 1280)) {
    rtt.Sample(40ms);
    cc->SetRTTStatsProvider(&rtt);
    acked.resize(kBatch);
  }

  // One iteration: a batch out, the previous batch acknowledged.
  void Step() {
    now += 1ms;
    for (int i = 0; i < kBatch; ++i) {
      inFlight += kSize;
      cc->OnPacketSent(now, inFlight, ++lastSent, kSize, true);
    }
    if (lastSent <= kBatch) return;
    uint64_t prior = inFlight;
    for (int i = 0; i < kBatch; ++i) acked[i] = {lastSent - 2 * kBatch + 1 + i, kSize, {}};
    rtt.Sample(40ms);
    cc->MaybeExitSlowStart();
    for (const auto& a : acked) cc->OnPacketAcked(a.packetNumber, a.bytesAcked, prior, now);
    cc->OnCongestionEventEx(prior, now, acked, std::span<const LostPacketInfo>{});
    inFlight -= kBatch * kSize;
  }

  platform::quic::SendAlgorithmPtr cc;
  transport::tuic::testing::TestRTTStats rtt;
  std::vector<AckedPacketInfo> acked;
  runtime::TimePoint now = transport::tuic::testing::At(0ms);
  uint64_t inFlight = 0;
  int64_t lastSent = 0;
};

void BM_AckEvent(benchmark::State& state, const char* name, const char* profile) {
  Driver d(name, profile);
  for (int i = 0; i < 2000; ++i) d.Step();  // tables grown, past STARTUP
  uint64_t before = newCalls;
  for (auto _ : state) d.Step();
  state.counters["heap_allocs"] =
      benchmark::Counter(double(newCalls - before), benchmark::Counter::kAvgIterations);
  if (d.cc->Failure()) state.SkipWithError(d.cc->Failure().Text().c_str());
}

BENCHMARK_CAPTURE(BM_AckEvent, cubic, "cubic", "");
BENCHMARK_CAPTURE(BM_AckEvent, new_reno, "new_reno", "");
BENCHMARK_CAPTURE(BM_AckEvent, zad_ezed_o1, "zad_ezed_o1", "");
BENCHMARK_CAPTURE(BM_AckEvent, bbr_standard, "bbr", "standard");
BENCHMARK_CAPTURE(BM_AckEvent, bbr_conservative, "bbr", "conservative");

}  // namespace
