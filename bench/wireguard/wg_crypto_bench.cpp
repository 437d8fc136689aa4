// WireGuard's cryptographic costs: one whole handshake (both roles: the
// initiation made and read, the response made and read, both sessions'
// keys derived), and sealing and opening one 1,420-byte transport packet
// (compare with `openssl speed -evp chacha20-poly1305 -bytes 1420`).
#include <benchmark/benchmark.h>

#include "platform/crypto/aead.h"
#include "platform/wireguard/noise.h"

namespace {

namespace wg = zantor::platform::wireguard;
namespace crypto = zantor::platform::crypto;

wg::Identity benchIdentity() {
  auto kp = crypto::NewX25519KeyPair();
  return wg::Identity{kp.priv, kp.pub};
}

// Both roles run on this thread in message order. The identities are made once, while each pass
// builds new Handshake states and ephemeral keys, so the full cost is paid every time.
void BM_Handshake(benchmark::State& state) {
  wg::Identity ini = benchIdentity(), resp = benchIdentity();
  uint64_t seconds = 1;
  for (auto _ : state) {
    wg::Handshake hi, hr;
    hi.SetRemoteStatic(ini, resp.pub);
    wg::Tai64n ts{};
    // The low two bytes of a big-endian seconds count: when seconds reaches 256, ts[6] is 1 and
    // ts[7] is 0.
    ts[7] = uint8_t(++seconds);
    ts[6] = uint8_t(seconds >> 8);
    auto init = wg::CreateInitiation(ini, hi, 1, crypto::NewX25519KeyPair(), ts, 1);
    auto c = wg::ReadInitiation(resp, *init);
    // The responder learns the caller's static key from the message itself, so hr can be given its
    // peer only after ReadInitiation.
    hr.SetRemoteStatic(resp, c->remoteStatic);
    if (wg::FinishInitiation(resp, hr, *c, *init, zantor::runtime::Now())) state.SkipWithError("initiation");
    auto r = wg::CreateResponse(hr, 2, crypto::NewX25519KeyPair(), 2);
    if (wg::ConsumeResponse(ini, hi, *r)) state.SkipWithError("response");
    benchmark::DoNotOptimize(wg::DeriveKeys(hi));
    benchmark::DoNotOptimize(wg::DeriveKeys(hr));
  }
}
BENCHMARK(BM_Handshake);

void BM_Seal1420(benchmark::State& state) {
  std::vector<uint8_t> key(32, 7), buf(1420 + 16), nonce(12, 0);
  auto a = crypto::Aead::New(crypto::AeadKind::ChaCha20Poly1305, key);
  uint64_t n = 0;
  for (auto _ : state) {
    nonce[4] = uint8_t(++n);
    // The plaintext is the front of the output buffer, so sealing works in place; the 16 bytes
    // after it leave room for the tag.
    benchmark::DoNotOptimize(a->Seal(buf, nonce, std::span(buf).first(1420), {}));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1420);
}
BENCHMARK(BM_Seal1420);

void BM_Open1420(benchmark::State& state) {
  std::vector<uint8_t> key(32, 7), plain(1420, 1), sealed(1420 + 16), out(1420), nonce(12, 0);
  auto a = crypto::Aead::New(crypto::AeadKind::ChaCha20Poly1305, key);
  (void)a->Seal(sealed, nonce, plain, {});
  for (auto _ : state) {
    // Output goes to a separate buffer, so the packet sealed once before the loop can be opened
    // again on each pass.
    if (a->Open(out, nonce, sealed, {})) state.SkipWithError("open");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1420);
}
BENCHMARK(BM_Open1420);

}  // namespace
