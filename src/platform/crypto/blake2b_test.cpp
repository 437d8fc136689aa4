#include "platform/crypto/blake2b.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>

#include "platform/crypto/crypto_test_util.h"

namespace zantor::platform::crypto {
namespace {

using cryptotest::Hex;
using cryptotest::Text;
using Bytes = std::vector<uint8_t>;

TEST(Blake2b256, KnownAnswers) {
  // RFC 7693's message "abc" and the empty message, with a 32-byte output
  // (its own parameter block: not the first half of the 64-byte digest
  // ba80a53f981c4d0d...).
  EXPECT_EQ(Hex(Blake2b256({})), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(Hex(Blake2b256({Text("abc")})), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  // Parts are joined: a split input hashes as the whole.
  EXPECT_EQ(Blake2b256({Text("a"), Text(""), Text("bc")}), Blake2b256({Text("abc")}));
}

// The saved prefix state must give the one-shot hash for every split,
// including prefixes that end on, just before and just after the 128-byte
// block boundary, and it must stay unchanged by a Sum.
TEST(Blake2b256, PrefixedMatchesOneShot) {
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  for (size_t prefix : {0, 1, 8, 120, 127, 128, 129, 256}) {
    std::span<const uint8_t> head = std::span<const uint8_t>(data).first(prefix);
    Blake2b256Prefixed h(head);
    for (size_t rest : {0, 8, 44}) {
      auto r = std::span<const uint8_t>(data).subspan(prefix, rest);
      EXPECT_EQ(h.Sum(r), Blake2b256({head, r})) << prefix << "+" << rest;
    }
  }
}

// Agreement with an independent implementation over inputs around the
// 128-byte block boundary. Skipped when node or the package is missing,
// unless scripts/test installed them.
TEST(Blake2b256, AgreesWithIndependentImplementation) {
  std::filesystem::path dir = ZANTOR_ORACLE_DIR;
  if (std::string why = cryptotest::OracleMissing(dir, "@noble/hashes"); !why.empty()) {
    if (cryptotest::OraclesRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  std::string cmd = "cd " + dir.string() + " && node blake2b.mjs", want;
  for (size_t n : {1, 127, 128, 129, 255, 256, 1000}) {
    Bytes in(n);
    RAND_bytes(in.data(), int(n));
    cmd += " " + Hex(in);
    want += Hex(Blake2b256({in})) + "\n";
  }
  bool ok = false;
  std::string out = cryptotest::RunOracle(cmd, &ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace zantor::platform::crypto
