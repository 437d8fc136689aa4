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

// One direction at a time, 1,350-byte packets: comparable with
// `openssl speed -evp <aead> -bytes 1350`, which seals only. Both count
// the bytes sealed (or opened): here the payload, without the packet's
// header and tag.
constexpr size_t kPacket = 1350;

void BM_Protect(benchmark::State& state) {
  auto seal = Keys(quic::Suite(state.range(0)));
  quic::Bytes dcid(8, 1);
  quic::Bytes pkt;
  pkt.reserve(kPacket + 64);
  quic::PacketNumber pn = 0;
  size_t payload = 0;
  for (auto _ : state) {
    pkt.clear();
    size_t off = quic::AppendShortHeader(pkt, dcid, pn, 2, false);
    payload = kPacket - seal.Overhead() - (off + 2);
    pkt.resize(kPacket - seal.Overhead(), 0xab);
    if (seal.Protect(pkt, off, 2, pn)) state.SkipWithError("seal");
    pn++;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload));
}
BENCHMARK(BM_Protect)->Arg(0x1301)->Arg(0x1303);

void BM_Unprotect(benchmark::State& state) {
  auto seal = Keys(quic::Suite(state.range(0)));
  auto open = Keys(quic::Suite(state.range(0)));
  quic::Bytes dcid(8, 1);
  quic::Bytes sealed;
  size_t off = quic::AppendShortHeader(sealed, dcid, 7, 2, false);
  sealed.resize(kPacket - seal.Overhead(), 0xab);
  if (seal.Protect(sealed, off, 2, 7)) return state.SkipWithError("seal");
  quic::Bytes pkt(sealed.size());
  for (auto _ : state) {
    std::copy(sealed.begin(), sealed.end(), pkt.begin());
    auto o = open.Unprotect(pkt, off, 6);
    if (!o.ok()) state.SkipWithError("open");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket - seal.Overhead() - (off + 2)));
}
BENCHMARK(BM_Unprotect)->Arg(0x1301)->Arg(0x1303);

// The header protection mask alone (one per packet each way).
void BM_HeaderMask(benchmark::State& state) {
  auto suite = quic::Suite(state.range(0));
  auto hp = quic::HeaderProtector::New(suite, quic::Bytes(suite == quic::Suite::Aes128GcmSha256 ? 16 : 32, 7));
  if (!hp) return state.SkipWithError("hp");
  quic::Bytes sample(16, 0x5a);
  uint8_t mask[5];
  for (auto _ : state) {
    sample[0]++;
    if ((*hp)->Mask(sample, mask)) state.SkipWithError("mask");
    benchmark::DoNotOptimize(mask);
  }
}
BENCHMARK(BM_HeaderMask)->Arg(0x1301)->Arg(0x1303);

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
