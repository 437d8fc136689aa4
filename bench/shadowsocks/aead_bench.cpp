// Seal and open of one 16383-byte chunk (the Shadowsocks chunk size) per
// iteration, for each AEAD row the Shadowsocks methods use. Bytes counted
// once per seal+open pair; the Seal-only runs compare directly with
// `openssl speed -evp <aead> -bytes 16384`.
#include <benchmark/benchmark.h>

#include "platform/crypto/aead.h"
#include "platform/crypto/aes_round.h"

namespace {

using namespace zantor::platform::crypto;
constexpr size_t kChunk = 16383;

void run(benchmark::State& state, AeadKind kind, bool open) {
  const AeadInfo& info = Info(kind);
  auto a = Aead::New(kind, Bytes(info.keySize, 7));
  Bytes nonce(info.nonceSize, 0), buf(kChunk + 16, 1);
  for (auto _ : state) {
    nonce[0]++;
    (void)a->Seal(std::span<uint8_t>(buf), nonce, std::span<const uint8_t>(buf.data(), kChunk), {});
    if (open && a->Open(std::span<uint8_t>(buf), nonce, buf, {})) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
  if (kind == AeadKind::Aez384 || kind == AeadKind::DeoxysII256)
    state.SetLabel(internal::AesRoundsInHardware() ? "AES instructions" : "portable AES round");
}

#define ROW(Name, Kind)                          \
  void BM_SealOpen_##Name(benchmark::State& s) { \
    run(s, AeadKind::Kind, true);                \
  }                                              \
  void BM_Seal_##Name(benchmark::State& s) {     \
    run(s, AeadKind::Kind, false);               \
  }                                              \
  BENCHMARK(BM_SealOpen_##Name);                 \
  BENCHMARK(BM_Seal_##Name);
ROW(Aes128Gcm, Aes128Gcm)
ROW(Aes256Gcm, Aes256Gcm)
ROW(ChaCha20Poly1305, ChaCha20Poly1305)
ROW(XChaCha20Poly1305, XChaCha20Poly1305)
ROW(Aes128Ccm, Aes128Ccm)
ROW(ChaCha8Poly1305, ChaCha8Poly1305)
ROW(XChaCha8Poly1305, XChaCha8Poly1305)
// The rows written here from their designs; AEZ and Deoxys run on the AES
// round of aes_round.h (instructions or the portable round: see the label).
ROW(Aez384, Aez384)
ROW(DeoxysII256, DeoxysII256)
ROW(Ascon128, Ascon128)
ROW(Ascon128a, Ascon128a)
// The rarer rows, written in platform/crypto.
ROW(Aes128GcmSiv, Aes128GcmSiv)
ROW(Aes256GcmSiv, Aes256GcmSiv)
ROW(Aegis128L, Aegis128L)
ROW(Aegis256, Aegis256)
ROW(Lea128Gcm, Lea128Gcm)
ROW(Lea192Gcm, Lea192Gcm)
ROW(Lea256Gcm, Lea256Gcm)
ROW(Rabbit128Poly1305, Rabbit128Poly1305)

}  // namespace
