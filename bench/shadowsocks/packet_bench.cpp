// One Shadowsocks datagram sealed, sent and opened per iteration, through
// the packet connections of the method registry (an AEAD and a stream-cipher
// method) and of the engine's second cipher stack. The connection below
// hands each datagram straight back as the server's, so what is measured is
// the per-datagram work of the layer itself: its buffers, the subkey or
// keystream, the seal and the open.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "protocol/shadowsocks/method.h"
#include "protocol/shadowsocks/shadowaead/shadowaead.h"
#include "protocol/shadowsocks/shadowstream/shadowstream.h"
#include "transport/shadowsocks/core/core.h"

namespace {

namespace net = zantor::platform::net;
namespace ss = zantor::protocol::shadowsocks;
using zantor::runtime::Error;
using zantor::runtime::IoResult;

// Gives back the last datagram written, as if its destination had sent it.
class echoPacketConn final : public net::PacketConn {
 public:
  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    size_t n = std::min(p.size(), last_.size());
    std::memcpy(p.data(), last_.data(), n);
    return {n, from_, {}};
  }
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    last_.assign(p.begin(), p.end());
    from_ = addr;
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(zantor::runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(zantor::runtime::TimePoint) override { return {}; }

 private:
  std::vector<uint8_t> last_;
  net::Addr from_;
};

constexpr size_t kDatagram = 1200;
const net::Addr kServer = net::Addr::Udp(*net::AddrPort::Parse("127.0.0.1:8388"));
const net::Addr kTarget = net::Addr::Udp(*net::AddrPort::Parse("127.0.0.1:53"));

void roundTrip(benchmark::State& state, const net::PacketConnPtr& pc) {
  std::vector<uint8_t> payload(kDatagram, 7), in(65536);
  for (auto _ : state) {
    if (pc->WriteTo(payload, kTarget).err) state.SkipWithError("write failed");
    auto r = pc->ReadFrom(in);
    if (r.err || r.n != kDatagram) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(in.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kDatagram);
}

void BM_Packet_Aes128Gcm(benchmark::State& state) {
  ss::MethodOptions o;
  o.Password = "bench";
  auto m = ss::shadowaead::NewMethod("aes-128-gcm", o);
  if (!m) return state.SkipWithError("method");
  roundTrip(state, (*m)->DialPacketConn(std::make_shared<echoPacketConn>(), kServer));
}

void BM_Packet_Aes128Ctr(benchmark::State& state) {
  ss::MethodOptions o;
  o.Password = "bench";
  auto m = ss::shadowstream::NewMethod("aes-128-ctr", o);
  if (!m) return state.SkipWithError("method");
  roundTrip(state, (*m)->DialPacketConn(std::make_shared<echoPacketConn>(), kServer));
}

// The second stack's packets carry what the caller gives, address included.
void BM_Packet_EngineAes128Gcm(benchmark::State& state) {
  auto c = zantor::transport::shadowsocks::core::PickCipher("AES-128-GCM", {}, "bench");
  if (!c) return state.SkipWithError("cipher");
  roundTrip(state, (*c)->PacketConn(std::make_shared<echoPacketConn>()));
}

BENCHMARK(BM_Packet_Aes128Gcm);
BENCHMARK(BM_Packet_Aes128Ctr);
BENCHMARK(BM_Packet_EngineAes128Gcm);

}  // namespace
