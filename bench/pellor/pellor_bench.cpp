// Time from a Pellor adapter's first dial to a connected stream, with the
// fake runtime: the images written and read back, the child started and
// configured, the readiness wait in its 20 ms steps (with the listener
// ownership check), the SOCKS5 handshake. No ratio: no real runtime exists
// to compare with.
#include <benchmark/benchmark.h>

#include "adapter/outbound/pellor.h"
#include "platform/json/reader.h"
#include "platform/net/tcp.h"
#include "runtime/context.h"

namespace {

namespace outbound = zantor::adapter::outbound;
namespace net = zantor::platform::net;

void BM_Pellor_FirstDial(benchmark::State& state) {
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) {
    state.SkipWithError("listen");
    return;
  }
  auto map = *zantor::platform::json::ReadValue(
                  R"({"type":"qz","name":"p","server":"127.0.0.1","port":443,"password":"bench",)"
                  R"("network":"pellorrdp","tls":true,"certificateFingerprint":")" +
                  std::string(64, 'a') + "\"}")
                  ->AsMap();
  for (auto _ : state) {
    auto a = outbound::NewPellor(map, {});
    if (!a) {
      state.SkipWithError(a.error().Text().c_str());
      return;
    }
    zantor::constant::Metadata m;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = (*ln)->Addr().port;
    auto c = (*a)->DialContext(zantor::runtime::Background(), m);
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    state.PauseTiming();
    auto accepted = (*ln)->Accept();
    (*c)->Close();
    if (accepted) (*accepted)->Close();
    (*a)->Close();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Pellor_FirstDial)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3);

}  // namespace
