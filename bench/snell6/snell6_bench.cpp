// The fetch binary through Snell version 6 against the Go test server,
// whole process, one 16 MiB plain-HTTP GET per run from the test origin on
// 127.0.0.1, interleaved, medians of the runs: mode unshaped beside
// version 4 (goal: at most 1.0x) and mode default beside mode unshaped
// (goal: at most 1.5x: the cover bytes and mixing are the price of
// shaping). Wall time, processor time per MiB and peak RSS of each. Then,
// in process, the time to derive a shaping profile (once per client) and
// the wire size of the first shaped record carrying a 100-byte request.
//
//   bench_snell6 [runs] [path-to-quaylet-fetch]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/bench_peers.h"
#include "../snell/fetch_sample.h"
#include "protocol/snell/snellv6/record.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
namespace v6 = zantor::protocol::snell::snellv6;
constexpr size_t kBody = 16 << 20;
const std::string kPsk = "snell6-bench-psk";

using snell_bench::median;
using snell_bench::Sample;

// Counts what is written.
class countingWriter final : public zantor::runtime::Writer {
 public:
  zantor::runtime::IoResult Write(std::span<const uint8_t> p) override {
    writes.push_back(p.size());
    return {p.size(), {}};
  }
  std::vector<size_t> writes;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 11;
  std::string tool = argc > 2 ? argv[2] : QUAYLET_FETCH_BIN;
  bench::PeersBed bed(ORIGIN_SCRIPT);
  const uint16_t origin = bed.originHttp;
  struct Road {
    const char* name;
    const char* peerMode;
    std::string fields;
    uint16_t port = 0;
    Sample s;
  } roads[] = {{"snell v4", "v4", R"("version":4)"},
               {"snell v6 unshaped", "v6-unshaped", R"("version":6,"mode":"unshaped")"},
               {"snell v6 default", "v6-default", R"("version":6,"mode":"default")"}};
  for (auto& r : roads) {
    r.port = pp::FreePort();
    bed.start(
        r.peerMode,
        {SNELLPEER_BIN, "-listen", "127.0.0.1:" + std::to_string(r.port), "-psk", kPsk, "-mode", r.peerMode},
        r.port);
  }
  if (!bed.failure.empty()) {
    std::fprintf(stderr, "%s\n", bed.failure.c_str());
    return 2;
  }
  std::string url = bed.BigUrl(kBody);
  for (int i = -2; i < runs; ++i) {  // two warm-up rounds, roads interleaved
    for (auto& r : roads) {
      peers::RunOptions run;
      run.stdinData = R"({"url":")" + url + R"(","allowHttpSubscription":true,"maxBodyBytes":)" +
                      std::to_string(kBody) + R"(,"timeoutMs":60000,"proxy":{"type":"snell","name":"s",)" +
                      R"("server":"127.0.0.1","psk":")" + kPsk + R"(","port":)" + std::to_string(r.port) + "," +
                      r.fields + "}}";
      auto t = peers::Run({tool}, run);
      if (t.exitCode != 0 || t.out.size() < kBody || t.out.find("\"ok\":true") == std::string::npos) {
        std::fprintf(stderr, "%s: a run failed: exit %d with %zu bytes out (%s)\n", r.name, t.exitCode, t.out.size(),
                     t.out.substr(0, 200).c_str());
        return 1;
      }
      if (i >= 0) r.s.add(t);
    }
  }
  std::printf("16 MiB through the Go Snell server, %d runs (medians)\n", runs);
  std::printf("%-28s %10s %14s %10s\n", "", "wall ms", "cpu ms/MiB", "RSS MiB");
  for (const auto& r : roads) r.s.print(r.name);
  double unshaped = median(roads[1].s.wall) / median(roads[0].s.wall);
  double shaped = median(roads[2].s.wall) / median(roads[1].s.wall);
  std::printf("unshaped against version 4, wall ratio %.2f (goal <= 1.0x): %s\n", unshaped,
              unshaped <= 1.0 ? "met" : "MISSED");
  std::printf("default against unshaped, wall ratio %.2f (goal <= 1.5x): %s\n", shaped, shaped <= 1.5 ? "met" : "MISSED");

  // Deriving a profile (once per client in mode default).
  std::vector<double> derive;
  std::vector<uint8_t> psk(kPsk.begin(), kPsk.end());
  for (int i = 0; i < 2000; ++i) {
    psk[0] = uint8_t(i);
    auto start = std::chrono::steady_clock::now();
    auto p = v6::NewProfile(psk);
    derive.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (p.saltBlockLen == 0) return 1;
  }
  std::printf("NewProfile: %.2f us (median of 2000 keys)\n", median(derive));

  // The first record of a stream carrying a 100-byte request, per key.
  std::vector<size_t> first;
  for (int i = 0; i < 200; ++i) {
    psk[0] = uint8_t(i);
    auto w = std::make_shared<countingWriter>();
    auto rw = v6::NewRecordWriter(v6::Mode::Default, w, psk, std::make_shared<const v6::Profile>(v6::NewProfile(psk)));
    if (rw->Write(std::vector<uint8_t>(100, 'r')).err || w->writes.size() != 1) return 1;
    first.push_back(w->writes[0]);
  }
  std::sort(first.begin(), first.end());
  std::printf("first shaped record for a 100-byte request: %zu bytes on the wire (median of 200 keys; min %zu, max "
              "%zu; unshaped: %zu)\n",
              median(first), first.front(), first.back(), size_t(16 + 23 + 100 + 16));
  return 0;
}
