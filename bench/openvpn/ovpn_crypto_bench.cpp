// The OpenVPN data channel's cost per 1,400-byte packet: sealing (packet
// id, AEAD or CBC with its HMAC, the header) and opening (checks, the
// replay window) for each cipher.
#include <benchmark/benchmark.h>

#include "transport/openvpn/data.h"

namespace {

namespace ovpn = zantor::transport::openvpn;

struct Cipher {
  const char* name;
  const char* auth;
  size_t keyLen;
};
constexpr Cipher kCiphers[] = {
    {"AES-128-GCM", "SHA256", 16},       {"AES-256-GCM", "SHA256", 32}, {"CHACHA20-POLY1305", "SHA256", 32},
    {"AES-128-CBC", "SHA1", 16},         {"AES-256-CBC", "SHA256", 32}, {"AES-256-CBC", "SHA512", 32},
};

ovpn::KeyMaterial material(size_t keyLen, bool flip) {
  ovpn::KeyMaterial m;
  m.SendCipherKey.assign(keyLen, 0x41);
  m.SendHMACKey.assign(64, 0x42);
  m.RecvCipherKey.assign(keyLen, 0x43);
  m.RecvHMACKey.assign(64, 0x44);
  if (flip) {
    std::swap(m.SendCipherKey, m.RecvCipherKey);
    std::swap(m.SendHMACKey, m.RecvHMACKey);
  }
  return m;
}

void BM_Seal(benchmark::State& state) {
  const auto& c = kCiphers[state.range(0)];
  state.SetLabel(std::string(c.name) + "/" + c.auth);
  auto m = material(c.keyLen, false);
  auto d = *ovpn::DataChannel::New(&m, c.name, c.auth, 0);
  std::vector<uint8_t> payload(1400, 0x5A);
  for (auto _ : state) {
    auto p = d->Encrypt(payload);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1400);
}

void BM_Open(benchmark::State& state) {
  const auto& c = kCiphers[state.range(0)];
  state.SetLabel(std::string(c.name) + "/" + c.auth);
  auto ms = material(c.keyLen, false), mr = material(c.keyLen, true);
  auto sender = *ovpn::DataChannel::New(&ms, c.name, c.auth, 0);
  auto receiver = *ovpn::DataChannel::New(&mr, c.name, c.auth, 0);
  std::vector<uint8_t> payload(1400, 0x5A);
  // The replay window refuses a second opening: a batch of packets sealed
  // beforehand, and a fresh receiver for each pass over it (its setup
  // spread over the batch).
  constexpr size_t kBatch = 4096;
  std::vector<std::vector<uint8_t>> sealed;
  for (size_t i = 0; i < kBatch; ++i) sealed.push_back(*sender->Encrypt(payload));
  std::vector<uint8_t> p;
  size_t i = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      receiver = *ovpn::DataChannel::New(&mr, c.name, c.auth, 0);
      i = 0;
    }
    p = sealed[i++];
    auto out = receiver->Decrypt(p);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1400);
}

BENCHMARK(BM_Seal)->DenseRange(0, 5);
BENCHMARK(BM_Open)->DenseRange(0, 5);

}  // namespace
