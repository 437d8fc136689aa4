/*
 * Measures the sending side of the Shadowsocks 2022 methods, and the BLAKE3 work beneath them, in
 * process and without a network. A connection is dialled over a sink that accepts and discards
 * every write, so the stream rows show the cost of framing and sealing alone. The request goes out
 * before timing starts, which leaves only the chunks that follow it in the loop. Separate rows
 * time plain BLAKE3 hashing and the derivation of one session key.
 */
#include <benchmark/benchmark.h>

#include "platform/crypto/blake3.h"
#include "protocol/shadowsocks/cipher/cipher.h"
#include "protocol/shadowsocks/shadowaead_2022/shadowaead_2022.h"

namespace {

namespace ss = zantor::protocol::shadowsocks;
namespace net = zantor::platform::net;
using zantor::platform::crypto::Blake3;

// Takes every write and drops it.
class sink final : public net::Conn {
 public:
  // The stream rows only write, so nothing has to be answered; a read would see the end of the
  // stream at once.
  zantor::runtime::IoResult Read(std::span<uint8_t>) override { return {0, zantor::runtime::ErrEOF}; }
  zantor::runtime::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  zantor::runtime::Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  zantor::runtime::Error SetReadDeadline(zantor::runtime::TimePoint) override { return {}; }
  zantor::runtime::Error SetWriteDeadline(zantor::runtime::TimePoint) override { return {}; }
};

// keySize must be the key length of the method: 16 bytes for the two AES-128 rows, 32 for AES-256
// and ChaCha20.
void stream(benchmark::State& state, const char* method, size_t keySize) {
  ss::MethodOptions o;
  o.KeyList = {ss::Bytes(keySize, 7)};
  auto m = ss::cipher::CreateMethod(method, o);
  auto c = (*m)->DialEarlyConn(std::make_shared<sink>(), {net::IP::V4(127, 0, 0, 1), {}, 80});
  std::vector<uint8_t> chunk(ss::shadowaead_2022::kMaxChunk, 1);
  (void)c->Write(chunk);  // the request
  // Each pass writes one full chunk on the same connection, so the set-up of the stream is not
  // counted again.
  for (auto _ : state) (void)c->Write(chunk);
  // Counts payload bytes only; what the framing and the tags add is left out of the throughput.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk.size()));
}

void BM_Stream_Aes128Gcm(benchmark::State& s) { stream(s, "2022-blake3-aes-128-gcm", 16); }
void BM_Stream_Aes256Gcm(benchmark::State& s) { stream(s, "2022-blake3-aes-256-gcm", 32); }
void BM_Stream_ChaCha20Poly1305(benchmark::State& s) { stream(s, "2022-blake3-chacha20-poly1305", 32); }
void BM_Stream_Aes128Ccm(benchmark::State& s) { stream(s, "2022-blake3-aes-128-ccm", 16); }
BENCHMARK(BM_Stream_Aes128Gcm);
BENCHMARK(BM_Stream_Aes256Gcm);
BENCHMARK(BM_Stream_ChaCha20Poly1305);
BENCHMARK(BM_Stream_Aes128Ccm);

void BM_Blake3_Hash(benchmark::State& state) {
  std::vector<uint8_t> in(size_t(state.range(0)), 0x5a);
  uint8_t out[32];
  for (auto _ : state) {
    // A new hasher for each pass, so its set-up is part of the measured time.
    Blake3 h;
    h.Update(in);
    h.Finalize(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// Inputs of 1 MiB and 64 MiB.
BENCHMARK(BM_Blake3_Hash)->Arg(1 << 20)->Arg(64 << 20);

void BM_Blake3_SessionKey(benchmark::State& state) {
  ss::Bytes key(32, 1), salt(32, 2);
  for (auto _ : state) benchmark::DoNotOptimize(ss::shadowaead_2022::SessionKey(key, salt, 32));
}
BENCHMARK(BM_Blake3_SessionKey);

}  // namespace
