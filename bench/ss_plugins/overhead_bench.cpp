// The write path of each Shadowsocks plug-in layer over a sink that counts
// bytes: 16 MiB per iteration in chunks of the size a Shadowsocks AEAD
// stream writes (a 16383-byte payload with its length and tags: 16417
// bytes). "overhead_per_record" is what the layer adds to each chunk, and
// "wire_ratio" the bytes on the wire per payload byte; the Plain row is the
// Shadowsocks stream alone.
#include <benchmark/benchmark.h>

#include "protocol/shadowtls/client.h"
#include "transport/simple_obfs/obfs.h"
#include "transport/v2ray_plugin/v2ray_plugin.h"
#include "transport/vmess/websocket.h"

namespace {

namespace pnet = zantor::platform::net;
using zantor::runtime::Error;
using zantor::runtime::IoResult;

// Measures how many bytes each plug-in layer puts on the wire and how fast its write path runs.
// Every benchmark passes run a function that wraps a connection in one layer; run gives it a new
// counting sink per iteration, pushes identical chunks through the layer and compares what reached
// the sink with what went in. Nothing answers on the far side, so the figures cover writing alone.
constexpr size_t kTotal = 16 << 20;
constexpr size_t kChunk = 16417;

// Every write succeeds in full, so a layer never meets a short write or a retry, and the running
// total is the exact wire size. Reads report end of stream at once.
class Sink final : public pnet::Conn {
 public:
  size_t bytes = 0;
  IoResult Read(std::span<uint8_t>) override { return {0, zantor::runtime::ErrEOF}; }
  IoResult Write(std::span<const uint8_t> p) override {
    bytes += p.size();
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  pnet::Addr LocalAddr() const override { return {}; }
  pnet::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(zantor::runtime::TimePoint) override { return {}; }
  Error SetReadDeadline(zantor::runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(zantor::runtime::TimePoint) override { return {}; }
};

template <class Make>
void run(benchmark::State& state, Make make) {
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  size_t wire = 0, payload = 0, records = 0;
  for (auto _ : state) {
    auto sink = std::make_shared<Sink>();
    // The sink stays shared with this scope, so its count can be read after the layer has wrapped
    // it.
    pnet::ConnPtr c = make(sink);
    // The total is rounded up to whole chunks: 1022 writes of 16417 bytes make 16778174, 958 more
    // than 16 MiB. The payload is therefore summed per write and not taken from kTotal.
    for (size_t sent = 0; sent < kTotal; sent += kChunk) {
      c->Write(chunk);
      ++records;
      payload += kChunk;
    }
    wire += sink->bytes;
  }
  state.SetBytesProcessed(int64_t(payload));
  // The subtraction is unsigned, so the wire total must not be below the payload. Bytes a layer
  // sends once per connection are spread over the 1022 records of an iteration.
  state.counters["overhead_per_record"] = double(wire - payload) / double(records);
  state.counters["wire_ratio"] = double(wire) / double(payload);
}

void BM_Plain(benchmark::State& s) {
  run(s, [](pnet::ConnPtr c) { return c; });
}
void BM_SimpleObfsHTTP(benchmark::State& s) {
  run(s, [](pnet::ConnPtr c) {
    return std::make_shared<zantor::transport::simple_obfs::HTTPObfs>(c, "www.example.com", "8388");
  });
}
void BM_SimpleObfsTLS(benchmark::State& s) {
  run(s, [](pnet::ConnPtr c) {
    return std::make_shared<zantor::transport::simple_obfs::TLSObfs>(c, "www.example.com");
  });
}
void BM_V2rayPluginWebsocket(benchmark::State& s) {
  run(s, [](pnet::ConnPtr c) { return zantor::transport::vmess::NewWebsocketConn(c); });
}
void BM_V2rayPluginWebsocketMux(benchmark::State& s) {
  run(s, [](pnet::ConnPtr c) {
    // The mux sits on top of the websocket layer, so this row includes the websocket framing; the
    // difference from the row before it is the mux's own share.
    return std::make_shared<zantor::transport::v2ray_plugin::Mux>(zantor::transport::vmess::NewWebsocketConn(c), 0,
                                                                  false, 0, std::array<uint8_t, 4>{127, 0, 0, 1});
  });
}
void BM_ShadowTLSV2(benchmark::State& s) {
  run(s, [](pnet::ConnPtr c) {
    return std::make_shared<zantor::protocol::shadowtls::V2ClientConn>(c, std::array<uint8_t, 8>{});
  });
}
void BM_ShadowTLSV3(benchmark::State& s) {
  run(s, [](pnet::ConnPtr c) {
    return std::make_shared<zantor::protocol::shadowtls::VerifiedConn>(c, "password", std::array<uint8_t, 32>{},
                                                                       std::nullopt);
  });
}

BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimpleObfsHTTP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimpleObfsTLS)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayPluginWebsocket)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V2rayPluginWebsocketMux)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShadowTLSV2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShadowTLSV3)->Unit(benchmark::kMillisecond);

}  // namespace
