/*
 * Tests Argon2id in two ways: against a fixed answer together with inputs at or beyond its limits,
 * and against a Node script run on the same passwords and salts.
 */
#include "platform/crypto/argon2.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>

#include "platform/crypto/crypto_test_util.h"

namespace zantor::platform::crypto {
namespace {

using cryptotest::Hex;
using cryptotest::Text;
using Bytes = std::vector<uint8_t>;

TEST(Argon2id, KnownAnswerAndRefusedInputs) {
  // 3 passes, 8 KiB, one lane, 32 bytes: the parameters the Snell family uses.
  auto k = Argon2id(Text("pw"), Text("0123456789abcdef"));
  ASSERT_TRUE(k.ok()) << k.error().Text();
  EXPECT_EQ(Hex(*k), "4c7399d1edbc35e296c4a911cc2403a51881f970a1f49deb9ff7fa7f5579b061");
  EXPECT_EQ(Argon2id(Text("pw"), Text("short")).error().Text(), "argon2id: salt must be 16 bytes, not 5");
  // The braces give passes, memoryKiB and outLen in that order. Here 4 KiB is below the memory
  // minimum.
  EXPECT_FALSE(Argon2id(Text("pw"), Text("0123456789abcdef"), {3, 4, 32}).ok());
  // An 8-byte output is below the 16-byte minimum.
  EXPECT_FALSE(Argon2id(Text("pw"), Text("0123456789abcdef"), {3, 8, 8}).ok());
  EXPECT_TRUE(Argon2id({}, Text("0123456789abcdef")).ok());
}

// Agreement with an independent implementation for a few passwords and
// salts. Skipped when node or the package is not installed, unless
// scripts/test installed them.
TEST(Argon2id, AgreesWithIndependentImplementation) {
  std::filesystem::path dir = ZANTOR_ORACLE_DIR;
  if (std::string why = cryptotest::OracleMissing(dir, "@noble/hashes"); !why.empty()) {
    // Where the oracles are required, a missing one fails the test, so the comparison can't be
    // skipped unnoticed.
    if (cryptotest::OraclesRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  std::vector<std::pair<Bytes, Bytes>> cases = {
      {Text("p"), Bytes(16, 0)}, {Text("a pre-shared key"), Bytes(16, 0xff)}, {Bytes(255, 7), Bytes(16, 1)}};
  for (int i = 0; i < 3; ++i) {
    // Random passwords of 1, 21 and 41 bytes.
    Bytes pw(1 + i * 20), salt(16);
    RAND_bytes(pw.data(), int(pw.size()));
    RAND_bytes(salt.data(), 16);
    cases.emplace_back(pw, salt);
  }
  // The three numbers must match the defaults of Argon2Params, since the calls below pass no
  // parameters.
  std::string cmd = "cd " + dir.string() + " && node argon2id.mjs 3 8 32";
  std::string want;
  for (const auto& [pw, salt] : cases) {
    cmd += " " + Hex(pw) + ":" + Hex(salt);
    auto k = Argon2id(pw, salt);
    ASSERT_TRUE(k.ok());
    // One line per case in command-line order, because the whole output is compared as one string.
    want += Hex(*k) + "\n";
  }
  bool ok = false;
  std::string out = cryptotest::RunOracle(cmd, &ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace zantor::platform::crypto
