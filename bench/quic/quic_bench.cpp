// Per-packet costs of the QUIC transport and the HTTP/3 header codec:
// sealing and opening a full 1-RTT packet, parsing an ACK frame with many
// ranges, and decoding a typical response header section.
#include <benchmark/benchmark.h>

#include "platform/h3/qpack.h"
#include "platform/quic/frame.h"
#include "platform/quic/packet.h"
#include "platform/quic/protection.h"

using namespace zantor::platform;

namespace {

quic::PacketProtection Keys(quic::Suite s) {
  quic::Bytes secret(s == quic::Suite::Aes256GcmSha384 ? 48 : 32, 0x42);
  return std::move(*quic::PacketProtection::FromSecret(s, secret));
}

void BM_SealAndOpen(benchmark::State& state) {
  auto suite = quic::Suite(state.range(0));
  auto seal = Keys(suite);
  auto open = Keys(suite);
  quic::Bytes dcid(8, 1);
  quic::PacketNumber pn = 0;
  for (auto _ : state) {
    quic::Bytes pkt;
    pkt.reserve(1300);
    size_t off = quic::AppendShortHeader(pkt, dcid, pn, 2, false);
    pkt.resize(1200 - 16, 0xab);
    if (seal.Protect(pkt, off, 2, pn)) state.SkipWithError("seal");
    auto o = open.Unprotect(pkt, off, pn - 1);
    if (!o.ok()) state.SkipWithError("open");
    pn++;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1200);
}
BENCHMARK(BM_SealAndOpen)->Arg(0x1301)->Arg(0x1303);

void BM_ParseAck(benchmark::State& state) {
  std::vector<quic::AckRange> ranges;
  for (int i = 0; i < 32; i++) ranges.push_back({10000 - i * 10 - 5, 10000 - i * 10});
  quic::Bytes b;
  quic::AppendAck(b, ranges, 100);
  for (auto _ : state) {
    quic::Reader r(b);
    auto f = quic::ParseFrame(r, quic::PacketType::OneRTT);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ParseAck);

void BM_QpackDecode(benchmark::State& state) {
  h3::Fields f = {{":status", "200"},
                  {"content-type", "application/dns-message"},
                  {"content-length", "123"},
                  {"cache-control", "max-age=300"},
                  {"date", "Mon, 14 Dec 2026 21:00:00 GMT"},
                  {"server", "some-server/1.2.3"},
                  {"x-request-id", "4f1c2a9e-8b7d-4c3e-a1f0-9d8e7c6b5a43"}};
  auto block = h3::EncodeFieldSection(f);
  for (auto _ : state) {
    auto d = h3::DecodeFieldSection(block, 65536);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_QpackDecode);

}  // namespace
