// Cached look-up latency of the DNS resolver: the answer is in the cache, so
// each look-up is a cache read, a private copy and the TTL rewrite. Also the
// same through the resolution front (the path every engine dial takes), and
// under several threads asking at once.
#include <benchmark/benchmark.h>

#include "component/resolver/resolver.h"
#include "dns/resolver.h"
#include "dns/util.h"
#include "runtime/context.h"

namespace {

using namespace zantor;
namespace dm = platform::dnsmsg;

// Never reached while the answers are cached; counts if it is.
class Upstream final : public dns::dnsClient {
 public:
  std::string Address() const override { return "bench://"; }
  runtime::Result<dns::Msg> ExchangeContext(const runtime::Context&, const dns::Msg& q) override {
    dns::Msg r;
    r.SetReply(q);
    r.answer.push_back(dm::NewA(q.question[0].name, 3600, {192, 0, 2, 1}));
    return r;
  }
  void ResetConnection() override {}
};

std::shared_ptr<dns::Resolver> warmResolver() {
  static auto r = [] {
    auto r = std::make_shared<dns::Resolver>();
    r->main = {std::make_shared<Upstream>()};
    r->cache = dns::Config{}.newCache();
    auto ips = r->LookupIPv4(runtime::Background(), "cached.test");  // fills the cache
    if (!ips.ok()) std::abort();
    return r;
  }();
  return r;
}

void BM_CachedLookupIPv4(benchmark::State& state) {
  auto r = warmResolver();
  for (auto _ : state) {
    auto ips = r->LookupIPv4(runtime::Background(), "cached.test");
    benchmark::DoNotOptimize(ips);
  }
}
BENCHMARK(BM_CachedLookupIPv4)->ThreadRange(1, 8)->UseRealTime();

void BM_CachedExchangeMsg(benchmark::State& state) {
  auto r = warmResolver();
  dns::Msg q;
  q.SetQuestion("cached.test.", dm::TypeA);
  for (auto _ : state) {
    auto m = r->ExchangeContext(runtime::Background(), q);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_CachedExchangeMsg);

void BM_CachedThroughResolutionFront(benchmark::State& state) {
  auto r = warmResolver();
  component::resolver::ResolverPtr front = r;
  for (auto _ : state) {
    auto ip = component::resolver::ResolveIPv4WithResolver(runtime::Background(), "cached.test", front);
    benchmark::DoNotOptimize(ip);
  }
}
BENCHMARK(BM_CachedThroughResolutionFront);

}  // namespace
