#include "platform/crypto/mlkem768.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/crypto/crypto_test_util.h"

namespace zantor::platform::crypto {
namespace {

using cryptotest::Hex;

std::string Sha3(std::span<const uint8_t> b) {
  uint8_t out[32];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), out, &n, EVP_sha3_256(), nullptr);
  return Hex(out);
}

// Known answers for seed = 00..3f and m = 40..5f. Derived with the
// independent @noble/post-quantum 0.7.1 implementation, which itself checks
// the FIPS 203 ACVP vectors.
TEST(MlKem768, KnownAnswer) {
  std::array<uint8_t, 64> seed;
  std::array<uint8_t, 32> m;
  for (size_t i = 0; i < 64; i++) seed[i] = uint8_t(i);
  for (size_t i = 0; i < 32; i++) m[i] = uint8_t(64 + i);
  MlKem768::EncapsulationKey ek;
  MlKem768::DecapsulationKey dk;
  MlKem768::KeyGenInternal(std::span<const uint8_t, 32>(seed.data(), 32),
                           std::span<const uint8_t, 32>(seed.data() + 32, 32), ek, dk);
  EXPECT_EQ(Sha3(ek), "a24e16d8f8f9383a95b77050f4d9fd2f5733eec1d63ef3c23ebf9918173669a7");
  EXPECT_EQ(Sha3(dk), "1149f17c3c4ac6ab1e3e2d9d8bd0171355ac0fa31bb8855c48ceade874c0864b");
  MlKem768::SharedSecret ss, back;
  MlKem768::Ciphertext ct;
  ASSERT_FALSE(MlKem768::EncapsInternal(ek, m, ss, ct));
  EXPECT_EQ(Sha3(ct), "b4cfbd24cef67afd3764276c6980e0f88f8e9ca57f59b7f12fe1a9c1e72f4710");
  EXPECT_EQ(Hex(ss), "9cddd089ffe70e3996e76f7c8d06746df34d07e8657bc0fcf2bb0e1c3084aea1");
  ASSERT_FALSE(MlKem768::Decaps(dk, ct, back));
  EXPECT_EQ(ss, back);
  // Implicit rejection: a flipped bit gives J(z || c), not an error.
  ct[0] ^= 1;
  ASSERT_FALSE(MlKem768::Decaps(dk, ct, back));
  EXPECT_EQ(Hex(back), "dcfc80c6db46ff7028e3a4398651c063ae7a42c107a6dc8cb07141861698ab92");
}

TEST(MlKem768, RejectsMalformedInput) {
  MlKem768::EncapsulationKey ek;
  MlKem768::DecapsulationKey dk;
  ASSERT_FALSE(MlKem768::KeyGen(ek, dk));
  MlKem768::SharedSecret ss;
  MlKem768::Ciphertext ct;
  // A coefficient of 0xfff is not reduced modulo q: FIPS 203's input check.
  auto bad = ek;
  bad[0] = 0xff;
  bad[1] |= 0x0f;
  EXPECT_TRUE(MlKem768::Encaps(bad, ss, ct));
  EXPECT_TRUE(MlKem768::Encaps(std::span<const uint8_t>(ek.data(), 100), ss, ct));
  EXPECT_TRUE(MlKem768::Decaps(dk, std::span<const uint8_t>(ct.data(), 10), ss));
  EXPECT_TRUE(MlKem768::Decaps(std::span<const uint8_t>(dk.data(), 10), ct, ss));
}

// Agreement with the independent implementation on random inputs, both
// ways: its keys and ciphertexts against ours, and its decapsulation of our
// ciphertext. Skipped when node or the package is not installed, unless
// scripts/test installed it.
TEST(MlKem768, AgreesWithNoble) {
  std::filesystem::path dir = ZANTOR_ORACLE_DIR;
  if (std::string why = cryptotest::OracleMissing(dir, "@noble/post-quantum"); !why.empty()) {
    if (cryptotest::OraclesRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  for (int round = 0; round < 4; round++) {
    std::array<uint8_t, 64> seed;
    std::array<uint8_t, 32> m, m2;
    RAND_bytes(seed.data(), 64);
    RAND_bytes(m.data(), 32);
    RAND_bytes(m2.data(), 32);
    MlKem768::EncapsulationKey ek;
    MlKem768::DecapsulationKey dk;
    MlKem768::KeyGenInternal(std::span<const uint8_t, 32>(seed.data(), 32),
                             std::span<const uint8_t, 32>(seed.data() + 32, 32), ek, dk);
    MlKem768::SharedSecret ss, ours;
    MlKem768::Ciphertext ct, ourCt;
    ASSERT_FALSE(MlKem768::EncapsInternal(ek, m, ss, ct));
    ASSERT_FALSE(MlKem768::EncapsInternal(ek, m2, ours, ourCt));
    std::string cmd =
        "cd " + dir.string() + " && node mlkem768.mjs " + Hex(seed) + " " + Hex(m) + " " + Hex(ourCt);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << out;
    std::string expect = Hex(ek) + "\n" + Hex(ct) + "\n" + Hex(ss) + "\n" + Hex(ours) + "\n";
    EXPECT_EQ(out, expect);
  }
}

}  // namespace
}  // namespace zantor::platform::crypto
