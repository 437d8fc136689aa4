/*
 * Measures three costs in process, with no network: sealing and opening a payload, deriving keys
 * from a password, and the low-entropy encoding. The derivation cost is taken twice, once by
 * calling it directly and once through the password lookup that dials use, where a moving clock
 * shows how often a key has to be derived again. The cases share only the password, and each
 * builds its inputs before its timed loop.
 */
#include <benchmark/benchmark.h>

#include <chrono>

#include "protocol/mieru/cipher/cipher.h"
#include "protocol/mieru/common/clock.h"
#include "protocol/mieru/protocol/lowentropy.h"

namespace {

namespace mieru = zantor::protocol::mieru;
namespace cipher = mieru::cipher;

const cipher::Bytes kPassword = {'b', 'e', 'n', 'c', 'h'};

// One explicit-nonce seal and one open per iteration.
void BM_SealOpen(benchmark::State& state) {
  auto c = *cipher::BlockCipherFromPassword(kPassword, true);
  cipher::Bytes plain(size_t(state.range(0)), 0x5a);
  cipher::Bytes sealed(plain.size() + cipher::kDefaultNonceSize + cipher::kDefaultOverhead);
  cipher::Bytes opened(plain.size());
  for (auto _ : state) {
    // Encrypt returns the sealed length, and exactly that many bytes go to DecryptTo.
    auto n = c->Encrypt(sealed, plain);
    auto m = c->DecryptTo(std::span(sealed.data(), *n), opened);
    benchmark::DoNotOptimize(m);
  }
  // The payload counts once although it is processed twice: 1400 bytes per iteration cover a seal
  // plus an open.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealOpen)->Arg(1400)->Arg(32768);

// The three PBKDF2 runs of one key epoch.
void BM_KeyDerivation(benchmark::State& state) {
  auto salts = cipher::SaltsFromTime(mieru::common::Now());
  for (auto _ : state) {
    for (const auto& s : salts) benchmark::DoNotOptimize(cipher::NewKey(kPassword, s));
  }
}
BENCHMARK(BM_KeyDerivation);

// A dial every 100 ms for one minute of wall time (on a moving test clock):
// the share of dials served from the cache, and derivations per minute.
void BM_KeyCacheMinuteOfDials(benchmark::State& state) {
  using namespace std::chrono_literals;
  int64_t dials = 0;
  uint64_t derived = 0;
  for (auto _ : state) {
    mieru::common::WallTime now = mieru::common::FromUnixMilli(1'704'110'400'000) + 7s;
    // The clock reads now by reference, so each += 100ms below moves it; 600 steps make 60 s.
    mieru::common::ScopedWallSource clock([&now] { return now; });
    // The counter is cumulative, so only the difference belongs to this minute.
    const uint64_t before = cipher::DerivationCount();
    for (int i = 0; i < 600; i++, now += 100ms) {
      benchmark::DoNotOptimize(cipher::BlockCipherFromPassword(kPassword, false));
      dials++;
    }
    derived += cipher::DerivationCount() - before;
  }
  state.counters["derivations_per_minute"] = double(derived) / double(state.iterations());
  state.counters["hit_rate"] = 1.0 - double(derived) / double(dials);
}
BENCHMARK(BM_KeyCacheMinuteOfDials)->Iterations(3);

void BM_LowEntropyEncode(benchmark::State& state) {
  cipher::Bytes data(32764, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(mieru::protocol::encodeLowEntropyPayloadWithPaddingBit(data, 1, 0x00ff00ffu, 3, 1));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_LowEntropyEncode);

void BM_LowEntropyDecode(benchmark::State& state) {
  cipher::Bytes data(32764, 0x5a);
  // Decoding needs the same parameters as encoding, plus the original length.
  auto enc = *mieru::protocol::encodeLowEntropyPayloadWithPaddingBit(data, 1, 0x00ff00ffu, 3, 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(mieru::protocol::decodeLowEntropyPayload(enc, int(data.size()), 1, 0x00ff00ffu, 3));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_LowEntropyDecode);

}  // namespace
