/*
 * Checks HKDF and PBKDF2 against known answers and at the edges of their accepted input. Each
 * table row runs through HkdfExtract and HkdfExpand as two calls, then through Hkdf in one, so
 * both routes have to produce the same bytes. The remaining tests compare PBKDF2 output and probe
 * the iteration and length limits.
 */
#include "platform/crypto/hkdf.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto_test_util.h"

namespace zantor::platform::crypto {
namespace {

using cryptotest::Unhex;

// Half-open: Range(0x00, 0x50) gives the 80 bytes 0x00 to 0x4f. The int counter lets to be 0x100,
// so Range(0xb0, 0x100) can end with 0xff.
Bytes Range(int from, int to) {
  Bytes b;
  for (int i = from; i < to; i++) b.push_back(uint8_t(i));
  return b;
}

struct HkdfVector {
  const char* name;
  Hash hash;
  Bytes ikm, salt, info;
  const char* prk;  // empty: not checked
  const char* okm;
};

// Has to stand above the table: both are built at run time, in order of definition within this
// file, and the rows copy it.
const Bytes kIkm1(22, 0x0b);

// RFC 5869 appendix A cases 1 to 3; the SHA-384 and SHA-512 rows take case
// 1's inputs, their outputs cross-checked with an independent HKDF.
const HkdfVector kHkdfVectors[] = {
    {"Rfc5869Case1", Hash::Sha256, kIkm1, Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"),
     "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"Rfc5869Case2", Hash::Sha256, Range(0x00, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100),
     "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275"
     "600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {"Rfc5869Case3", Hash::Sha256, kIkm1, {}, {}, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    {"Sha384", Hash::Sha384, kIkm1, Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"), "",
     "9b5097a86038b805309076a44b3a9f38063e25b516dcbf369f394cfab43685f748b6457763e4f0204fc5"},
    {"Sha512", Hash::Sha512, kIkm1, Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"), "",
     "832390086cda71fb47625bb5ceb168e4c8e26a1a16ed34d9fc7fe92c1481579338da362cb8d9f925d7cb"},
};

class HkdfVectors : public ::testing::TestWithParam<HkdfVector> {};

TEST_P(HkdfVectors, ExtractAndExpand) {
  const HkdfVector& v = GetParam();
  Bytes prk = HkdfExtract(v.hash, v.salt, v.ikm);
  if (*v.prk) {
    EXPECT_EQ(prk, Unhex(v.prk));
  }
  // The expected output sets the length to ask for. Case 1 has 42 bytes, so Expand runs two
  // SHA-256 blocks and cuts the second to 10 bytes.
  Bytes okm = Unhex(v.okm);
  auto out = HkdfExpand(v.hash, prk, v.info, okm.size());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, okm);
  auto oneShot = Hkdf(v.hash, v.salt, v.ikm, v.info, okm.size());
  ASSERT_TRUE(oneShot);
  EXPECT_EQ(*oneShot, okm);
}

// The row's name becomes the last part of the test name, so it must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(Known, HkdfVectors, ::testing::ValuesIn(kHkdfVectors),
                         [](const auto& info) { return std::string(info.param.name); });

// RFC 7914 section 11: PBKDF2-HMAC-SHA-256.
TEST(Pbkdf2, Rfc7914Vectors) {
  struct {
    const char *password, *salt;
    int iterations;
    const char* want;
  } cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    // 64 bytes take two SHA-256 blocks, so the block index inside PBKDF2 is covered as well.
    auto got = Pbkdf2(Hash::Sha256, cryptotest::Text(c.password), cryptotest::Text(c.salt), c.iterations, 64);
    ASSERT_TRUE(got);
    EXPECT_EQ(cryptotest::Hex(*got), c.want) << c.password;
  }
  // Zero rounds is refused, not treated as one.
  EXPECT_FALSE(Pbkdf2(Hash::Sha256, cryptotest::Text("p"), cryptotest::Text("s"), 0, 32));
}

TEST(Hkdf, ExpandStopsAt255Blocks) {
  for (Hash h : {Hash::Sha256, Hash::Sha384, Hash::Sha512}) {
    // 255 * 32 = 8160 bytes for SHA-256, 16320 for SHA-512.
    const size_t max = 255 * HashSize(h);
    Bytes prk(HashSize(h), 1);
    auto full = HkdfExpand(h, prk, {}, max);
    ASSERT_TRUE(full);
    ASSERT_EQ(full->size(), max);
    // The last block differs from the first: the counter reached 255
    // without wrapping back to block 1.
    EXPECT_FALSE(std::equal(full->begin(), full->begin() + long(HashSize(h)), full->end() - long(HashSize(h))));
    // One byte more would need block 256, which the one-byte counter cannot number.
    EXPECT_FALSE(HkdfExpand(h, prk, {}, max + 1));
    // Length zero is a success with no bytes, not an error.
    auto none = HkdfExpand(h, prk, {}, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

}  // namespace
}  // namespace zantor::platform::crypto
