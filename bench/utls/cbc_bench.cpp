// TLS 1.2 CBC records that fail to open, in one run: records with bad
// padding against records with good padding (short and maximal) and a bad
// MAC, all of the same length. The refusal must take as long whatever the
// padding was, or the time of the alert tells an attacker who flips
// ciphertext bits how much padding a guess produced. Compare the medians.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "platform/utls/record.h"

namespace zantor::platform::utls {
namespace {

enum class Tail { BadPadding, PadZero, PadMax };

// A record of 16 + bodyLen bytes (IV included) whose decrypted body ends as
// tail says; the MAC bytes are random, so no record opens.
Bytes MakeRecord(ByteView key, size_t bodyLen, Tail tail) {
  Bytes plain(bodyLen);
  RAND_bytes(plain.data(), int(plain.size()));
  switch (tail) {
    case Tail::BadPadding:
      plain[bodyLen - 1] = 15;
      plain[bodyLen - 2] = 0;
      break;
    case Tail::PadZero:
      plain[bodyLen - 1] = 0;
      break;
    case Tail::PadMax:
      std::memset(plain.data() + bodyLen - 256, 255, 256);
      break;
  }
  Bytes rec(kRecordHeader + 16 + bodyLen);
  rec[0] = kApplicationData;
  rec[1] = 3;
  rec[2] = 3;
  rec[3] = uint8_t((16 + bodyLen) >> 8);
  rec[4] = uint8_t(16 + bodyLen);
  uint8_t* iv = rec.data() + kRecordHeader;
  RAND_bytes(iv, 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, iv + 16, &n, plain.data(), int(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return rec;
}

void BM_CbcOpenRefused(benchmark::State& state, Tail tail, size_t macLen) {
  Bytes key(16, 3), macKey(macLen, 4);
  auto rc = RecordCipher::New12Cbc(Aead::Aes128Cbc, key, macKey);
  size_t bodyLen = size_t(state.range(0));
  Bytes rec = MakeRecord(key, bodyLen, tail);
  Bytes work(rec.size());
  for (auto _ : state) {
    std::memcpy(work.data(), rec.data(), rec.size());
    uint8_t type;
    std::span<uint8_t> plain;
    bool ok =
        rc->Open(ByteView(work.data(), kRecordHeader),
                 std::span<uint8_t>(work.data() + kRecordHeader, work.size() - kRecordHeader), type, plain);
    if (ok) state.SkipWithError("a forged record opened");
    benchmark::DoNotOptimize(plain);
  }
}

#define CBC_BENCH(name, tail, macLen)                      \
  BENCHMARK_CAPTURE(BM_CbcOpenRefused, name, tail, macLen) \
      ->Arg(1024)                                          \
      ->Arg(16384)                                         \
      ->Repetitions(20)                                    \
      ->ReportAggregatesOnly(true)                         \
      ->DisplayAggregatesOnly(true)

CBC_BENCH(sha1_bad_padding, Tail::BadPadding, 20);
CBC_BENCH(sha1_good_padding0_bad_mac, Tail::PadZero, 20);
CBC_BENCH(sha1_good_padding255_bad_mac, Tail::PadMax, 20);
CBC_BENCH(sha384_bad_padding, Tail::BadPadding, 48);
CBC_BENCH(sha384_good_padding0_bad_mac, Tail::PadZero, 48);
CBC_BENCH(sha384_good_padding255_bad_mac, Tail::PadMax, 48);

}  // namespace
}  // namespace zantor::platform::utls
