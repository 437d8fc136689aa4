// The per-datagram cost of Salamander alone: one full-size QUIC datagram
// (1,252 bytes) scrambled on its way out and unscrambled on its way in,
// with a socket below that takes and hands out datagrams at no cost.
#include <benchmark/benchmark.h>

#include <cstring>

#include "protocol/hysteria2/obfs/obfs.h"

namespace {

namespace net = zantor::platform::net;
namespace obfs = zantor::protocol::hysteria2::obfs;
constexpr size_t kDatagram = 1252;

// Writes vanish; every read hands out the same scrambled datagram.
class NullPacketConn final : public net::PacketConn {
 public:
  std::vector<uint8_t> toRead;
  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    std::memcpy(p.data(), toRead.data(), toRead.size());
    return {toRead.size(), {}, {}};
  }
  zantor::runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override { return {p.size(), {}}; }
  zantor::runtime::Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  zantor::runtime::Error SetReadDeadline(zantor::runtime::TimePoint) override { return {}; }
  zantor::runtime::Error SetWriteDeadline(zantor::runtime::TimePoint) override { return {}; }
};

const net::Addr kTo = net::Addr::Udp(*net::AddrPort::Parse("127.0.0.1:443"));

void BM_SalamanderWrite1252(benchmark::State& state) {
  auto inner = std::make_shared<NullPacketConn>();
  obfs::SalamanderPacketConn s(inner, "benchpass");
  std::vector<uint8_t> d(kDatagram, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(s.WriteTo(d, kTo));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDatagram));
}

void BM_SalamanderRead1252(benchmark::State& state) {
  auto inner = std::make_shared<NullPacketConn>();
  obfs::SalamanderPacketConn s(inner, "benchpass");
  inner->toRead.resize(kDatagram + obfs::kSaltLen);
  uint8_t salt[obfs::kSaltLen] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> d(kDatagram, 0x5a);
  s.Encode(d, salt, inner->toRead.data());
  std::vector<uint8_t> buf(2048);
  for (auto _ : state) benchmark::DoNotOptimize(s.ReadFrom(buf));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDatagram));
}

BENCHMARK(BM_SalamanderWrite1252);
BENCHMARK(BM_SalamanderRead1252);

}  // namespace
