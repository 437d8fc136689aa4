// Packet-up upload: 10 MB written through one XHTTP connection whose
// requests go to an in-memory server that takes every upload at once, so
// the client's own costs show (shaping, padding, batching, pacing), with the
// number of requests the upload took. Default pacing (30 ms between posts,
// 1,000,000 bytes each) and unpaced (1 ms).
#include <benchmark/benchmark.h>

#include <atomic>

#include "transport/xhttp/client.h"

namespace {

namespace xhttp = zantor::transport::xhttp;
namespace http = zantor::platform::http;
using zantor::runtime::Error;

class heldBody final : public http::Body {
 public:
  zantor::runtime::IoResult Read(std::span<uint8_t>) override {
    closed_.Wait();
    return {0, zantor::runtime::ErrClosed};
  }
  Error Close() override {
    closed_.Fire();
    return {};
  }

 private:
  zantor::runtime::Signal closed_;
};

class emptyBody final : public http::Body {
 public:
  zantor::runtime::IoResult Read(std::span<uint8_t>) override { return {0, zantor::runtime::ErrEOF}; }
  Error Close() override { return {}; }
};

struct sink final : xhttp::RoundTripper {
  std::atomic<uint64_t> posts{0}, bytes{0};
  zantor::runtime::Result<xhttp::Response> RoundTrip(const zantor::runtime::Context&,
                                                     const xhttp::Request& req) override {
    if (req.gotConn) req.gotConn({}, {});
    xhttp::Response r;
    r.statusCode = 200;
    r.status = "200 OK";
    if (req.method == "GET") {
      r.body = std::make_shared<heldBody>();
    } else {
      ++posts;
      bytes += req.body.size();
      r.body = std::make_shared<emptyBody>();
    }
    return r;
  }
};

void packetUp(benchmark::State& state, const char* interval) {
  constexpr size_t kTotal = 10 << 20;
  auto s = std::make_shared<sink>();
  auto cfg = std::make_shared<xhttp::Config>();
  cfg->Host = "example.com";
  cfg->Mode = "packet-up";
  cfg->ScMinPostsIntervalMs = interval;
  auto client = *xhttp::Client::New(cfg, [s] { return s; }, {}, false);
  std::vector<uint8_t> chunk(64 << 10, 'x');
  uint64_t posts = 0;
  for (auto _ : state) {
    uint64_t before = s->posts.load();
    auto c = client->Dial(zantor::runtime::Background());
    for (size_t done = 0; done < kTotal; done += chunk.size()) (*c)->Write(chunk);
    (*c)->Close();
    posts = s->posts.load() - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["requests_per_10MB"] = static_cast<double>(posts);
  client->Close();
}

BENCHMARK_CAPTURE(packetUp, paced_30ms, "30")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(packetUp, unpaced_1ms, "1")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace


