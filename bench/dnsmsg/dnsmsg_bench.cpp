// Parse and write of a typical answer: one question, a CNAME, four A
// records and an OPT record.
#include <benchmark/benchmark.h>

#include "platform/dnsmsg/msg.h"

namespace dm = zantor::platform::dnsmsg;

namespace {

// The CNAME's owner repeats the question name, and the four A records repeat the CNAME's target as
// owner, so compression has whole names to replace with pointers.
dm::Msg typicalAnswer() {
  dm::Msg m;
  m.hdr.id = 0x1234;
  m.hdr.response = true;
  m.hdr.recursionDesired = true;
  m.hdr.recursionAvailable = true;
  m.question.push_back({"www.example.com.", dm::TypeA, dm::ClassINET});
  m.answer.push_back(dm::NewCNAME("www.example.com.", 300, "www.example.com.cdn.example.net."));
  for (uint8_t i = 1; i <= 4; ++i) {
    m.answer.push_back(dm::NewA("www.example.com.cdn.example.net.", 60, {192, 0, 2, i}));
  }
  dm::RR opt = dm::NewOPT(1232);
  opt.data = dm::OPT{{dm::EdnsRaw{10, {1, 2, 3, 4, 5, 6, 7, 8}}}};
  m.extra.push_back(opt);
  return m;
}

void BM_Unpack(benchmark::State& state) {
  // Packed once, before the loop, so only the parse is timed.
  auto wire = *typicalAnswer().Pack();
  for (auto _ : state) {
    auto m = dm::Msg::Unpack(wire);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_Unpack);

void BM_PackCompressed(benchmark::State& state) {
  dm::Msg m = typicalAnswer();
  // Kept outside the loop, so each iteration hands PackTo the same vector.
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    auto err = m.PackTo(buf, true);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(buf.data());
  }
  // The size is what the last PackTo left, so the rate counts output bytes; compare times, not
  // rates, with the uncompressed run, whose output has its own length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_PackCompressed);

void BM_PackUncompressed(benchmark::State& state) {
  dm::Msg m = typicalAnswer();
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    auto err = m.PackTo(buf, false);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_PackUncompressed);

void BM_Copy(benchmark::State& state) {
  dm::Msg m = typicalAnswer();
  for (auto _ : state) {
    // The copy dies at the end of each iteration, so its destruction is timed too.
    dm::Msg c = m.Copy();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Copy);

}  // namespace
