// Known answers for the AEADs written here (Ascon v1.2, Deoxys-II v1.43,
// AEZ v5), the AES round they share, and cross-checks against independent
// npm implementations in tests/oracles.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/crypto/aead.h"
#include "platform/crypto/aead_keyed.h"
#include "platform/crypto/aes_round.h"
#include "platform/crypto/crypto_test_util.h"

namespace zantor::platform::crypto {
namespace {

using cryptotest::Hex;
using cryptotest::Unhex;

// All byte fields are hex. The sealed field covers the whole output: in DeoxysII4, 32 bytes of
// plaintext give 48 bytes, the last 16 being the tag.
struct KeyedAeadVector {
  const char* name;
  AeadKind kind;
  const char* key;
  const char* nonce;
  const char* ad;
  const char* plaintext;
  const char* sealed;  // ciphertext then tag
};

// The entries are chosen by shape as well as by cipher. DeoxysII5, for example, has a 33-byte
// plaintext, one byte past two 16-byte blocks, so the handling of a partial last block is covered.
const KeyedAeadVector kKeyedAeadVectors[] = {
    // The submission's LWC_AEAD_KAT_128_128 files, counts 1 and 2 (v1.2).
    {"Ascon128Count1", AeadKind::Ascon128, "000102030405060708090a0b0c0d0e0f",
     "000102030405060708090a0b0c0d0e0f", "", "", "e355159f292911f794cb1432a0103a8a"},
    {"Ascon128Count2", AeadKind::Ascon128, "000102030405060708090a0b0c0d0e0f",
     "000102030405060708090a0b0c0d0e0f", "00", "", "944df887cd4901614c5dedbc42fc0da0"},
    {"Ascon128aCount1", AeadKind::Ascon128a, "000102030405060708090a0b0c0d0e0f",
     "000102030405060708090a0b0c0d0e0f", "", "", "7a834e6f09210957067b10fd831f0078"},
    // The Deoxys-II-256-128 test vectors of the v1.43 document.
    {"DeoxysII1", AeadKind::DeoxysII256, "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f",
     "202122232425262728292a2b2c2d2e", "", "", "2b97bd77712f0cde975309959dfe1d7c"},
    {"DeoxysII2", AeadKind::DeoxysII256, "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f",
     "202122232425262728292a2b2c2d2e", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "54708ae5565a71f147bdb94d7ba3aed7"},
    {"DeoxysII3", AeadKind::DeoxysII256, "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f",
     "202122232425262728292a2b2c2d2e", "f495c9c03d29989695d98ff5d430650125805c1e0576d06f26cbda42b1f82238b8",
     "", "3277689dc4208cc1ff59d15434a1baf1"},
    {"DeoxysII4", AeadKind::DeoxysII256, "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f",
     "202122232425262728292a2b2c2d2e", "", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "9da20db1c2781f6669257d87e2a4d9be1970f7581bef2c995e1149331e5e8cc192ce3aec3a4b72ff9eab71c2a93492fa"},
    {"DeoxysII5", AeadKind::DeoxysII256, "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f",
     "202122232425262728292a2b2c2d2e", "",
     "15cd77732f9d0c4c6e581ef400876ad9188c5b8850ebd38224da95d7cdc99f7acc",
     "e5ffd2abc5b459a73667756eda6443ede86c0883fc51dd75d22bb14992c684618c5fa78d57308f19d0252072ee39df5ecc"},
    {"DeoxysII7", AeadKind::DeoxysII256, "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f",
     "202122232425262728292a2b2c2d2e", "000102030405060708090a0b0c0d0e0f10",
     "422857fb165af0a35c03199fb895604dca9cea6d788954962c419e0d5c225c0327",
     "7d772203fa38be296d8d20d805163130c69aba8cb16ed845c2296c61a8f34b394e0b3f10e3933c78190b24b33008bf80e9"},
};

// The fixture holds no state. It exists so that each vector becomes a test of its own, and one
// failing vector does not hide the others.
class KeyedVectors : public ::testing::TestWithParam<KeyedAeadVector> {};

TEST_P(KeyedVectors, SealsAndOpens) {
  const KeyedAeadVector& v = GetParam();
  auto a = Aead::New(v.kind, Unhex(v.key));
  ASSERT_TRUE(a.ok());
  Bytes nonce = Unhex(v.nonce), ad = Unhex(v.ad), pt = Unhex(v.plaintext);
  auto sealed = a->Seal(nonce, pt, ad);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(Hex(*sealed), v.sealed);
  // Opens the published bytes, not the output of Seal above. The two directions are thus checked
  // independently, and an error made alike in both cannot cancel out.
  auto opened = a->Open(nonce, Unhex(v.sealed), ad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, pt);
}

// The vector's name becomes the end of the test name, so it has to be unique and made of letters,
// digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Published, KeyedVectors, ::testing::ValuesIn(kKeyedAeadVectors),
                         [](const auto& info) { return std::string(info.param.name); });

// AEZ v5 vectors from the reference implementation: 48-byte keys, three
// data items (one empty), tags of 16 and 0 bytes, and message lengths on
// both sides of the AEZ-tiny / AEZ-core border and of the u/v split.
struct AezVector {
  const char* key;
  const char* nonce;
  const char* ad[3];
  // The number of bytes by which the result is longer than the message. The one-byte message 9d
  // with tau 16 gives 17 bytes; the one-byte 6f with tau 0 gives one.
  size_t tau;
  const char* message;
  // AEZ enciphers the message and its tau bytes of redundancy together, so the result has no
  // separate tag at its end that could be compared on its own.
  const char* result;
};

// The border between the two AEZ forms lies at 32 bytes of message plus tau. The 15-byte message
// comes to 15 + 16 = 31 and takes AEZ-tiny; the 16-byte one comes to 32 and takes AEZ-core.
const AezVector kAez[] = {
    {"d1cfaeffd876c8fe5e25e9b5842166351c44a3a4063184a6f54eed786b0ec7506895245649935262995194c8bf1e7f7a",
     "fa3acb418b2d7a8586399833f6c64d3c",
     {"079c9c4a69701786c581", "", "e4784ad20755c830f4f60adcc4d1c3"},
     16,
     "",
     "0051fe181228afce9dd00ce0ea189c60"},
    {"5b70b1ec8d08ac6d5c86a4d16b7b66aa58d960ce7eea71dc6007c0f00a47f0f36cce8584a7d0dca58f47ed71d0c5b52d",
     "e45cdf1c307911c418611eb8f9c8d56c",
     {"646c5287696a7fb3c8d4", "", "9749ee5054ee25dba81a834cc1aaeb"},
     0,
     "6f",
     "6b"},
    {"e1709f3415f7b9a7ef948e2866dfc7435c005fea24157805636dee028d6a596833337f407ed48fb860107027b0b56c9a",
     "cb1e7ae0f611866a1a89c46e17af03fd",
     {"3357541d44859c682c7f", "", "b5d502f5391cf71880f8e0d8478f3f"},
     16,
     "9d",
     "4ac5ad9b3a14f98d9708c8059e9acad020"},
    {"e878acbec10ea6203be2d5c96dc0ff9bd40fbb236c16ec8b4aac8f61e5d022978b6fb826e5e9e3c4ae26b2fe426d09f1",
     "8ae0c929974e373d72ef34a6500c0e1f",
     {"36dc4d37444a0b3cdc52", "", "93e92d2d71936670c5a7f5ec4428dd"},
     16,
     "2caf",
     "9de2b7e082cb7dddd66f30670ca8f081b226"},
    {"a86f7a9393edd40988b392d334b1915d15be6fd38f5f9598966b69babe41b569b310f1d850598e0bff807b824ec43ff1",
     "e70e9b5c572ea88953ebc7fa60404e75",
     {"c771ea5392cd23f3da34", "", "9507ea8cb20a315335996442407b5d"},
     16,
     "c45944ae002f134c86e7c797557d4e",
     "ad135e0e709c58f821ed021c841777ba1f359ebb56b269b14b09d9635a6fca"},
    {"452a1a56f492312a49a139726ca370edbcaea8f7983c21855e26268a2bbb56a2787841ebb10253fa103a33c3c97d274b",
     "7b4fff0850c3a97829297c02d3d13746",
     {"ffd6bb8713d7887503ae", "", "928174b812cc396d8383db4241031f"},
     16,
     "f9b8006a35a46ca0ce1c56bf2472336b",
     "6c18d90a64a1a4aeebbe6b07a53a4cd1728210da95e9a689d79afcff6174631c"},
    {"14edf0632e30575cc5191a33da681ce5aed520ab66005a8a7d267ba8015b0baa2f7fafc39ee3175c9d8eb4b4a47a2c4f",
     "c33ae3e3f896f40d7260dcec1f0c851e",
     {"3a91f5083544bcb9b233", "", "9cb955f3dd632881e96eb37707cb2c"},
     16,
     "3224d0b179376546d9c6218fcd30f7d8b0",
     "010f014eeb10b3c4ca5a8b5dfe7b864d2cdd97d11f3caa2a3fdcff679f5a2a496c"},
    {"8d35ccbdaeddb89cadac6a9bd273f2c37f7e1ceefdaa0678259ccf1ca74a2996f37f4c7b8277bb3fff0e2495f7cf4e48",
     "d68166cea8134f0c782a15b6424a9b29",
     {"69ddadadc5d166cdcfb4", "", "75e7e4943d61b99240a64711695920"},
     16,
     "22c136e6be682a1d165560eca7f533cf9ce0dbec645528edaaea45c9e92688",
     "6552423cf92b42e1ad5f3cfdbd2e61bc9c646c04e1ba183250688fa509da25b055aa288a63c85cbaca3ba2e8aa4a8b"},
    {"693eee89671658517b41c3336d7d4154de78935bc62573b49f4cdb81b75cb40bfac211d8101bf0d6a152714831b9f69d",
     "6e3890ea39443368f1dbedfb8c043c29",
     {"7510a372f39810dcc2a5", "", "cfca78570fee1b5876d012c5cab266"},
     16,
     "0145a1b77ad08b78f011a52feccae603b0d398b472d18d65e80c6acff9615da1",
     "2cacaff2f16b8cecb7dbd9e417bb91e0227d93d4df4436ed24e4c87d25ef4fca03471d322b27e096ce9234bc334df9bf"},
    {"67e7997c87b97a2c77a6f4af4ce7fc515ca419373b789629288ae07fbf5fec2e58db8bdae602fa9e5f454af1a61d7520",
     "b5b62e96b22d33d91b9d02afe01995e7",
     {"88a71f7e04283fe6473c", "", "fa613a05f559441d2854b3d0687f26"},
     0,
     "5bd37165710c47c9f656f6e436a8a74d9654bf34ec1afa9340a000c2cf0c95d4e6",
     "d62676efb93b829a6ae22ccede47d73347beae90a4e54460357ed9ce83b8119508"},
    {"5deb3456cc7e01cde6ff9517e9dae3099ccad0af00f695cf6731a273235c3853f5c4913d2aafa1293bc2deb122501254",
     "67f3057f94b181e6890007218653bb94",
     {"a0d97e2ecb45bf591d65", "", "35a65d0aee31009347251ed1443f90"},
     16,
     "34e05bc68d20f7031608a8f734bc7db3e7a36b890dd18262b104e10165b128c304",
     "99fe7bf87b82037abb3870055bcdc242f08022cab4f538d0a37dab3dd57693d326632cbccc2a0d2050dcba51cbc9e02621"},
    {"7a2d8a56c5ce2585821d7a402edb9d9e1deb669e5d20d019b288e18056c900ddebce678755cc01e1b438641c1c77e916",
     "4172adbc78a89a4f162ec76887cfd84f",
     {"72a1b98991f9cdc9d827", "", "f97a05b34f66c2f07817b4661a6821"},
     16,
     "1e248399b7ed7378c93c39e21b68d37e9bb6a07fdf67bb2dab51eea3137cd9a2000f0696f418df54f130ca3df71826",
     "e817ce18aaea0d5e9e71370154a9d46261e57f21a8f0b0ae2349502d878bd949054ca3939776761bb5860477f0cede886b197ee"
     "9275486bff96e0a72cf6b45"},
    {"0cb3d670bae187d489cfcfe560ac164d46dba78664f55a6ba9ff3af47c35a6015b95d3618c25785bab647c793deaa08c",
     "934ccb9ed6a069f3d4ad5284110bd903",
     {"81da3c4799d420751216", "", "c9c2a45ab67a0e40580161479907d3"},
     16,
     "e823e67d395d2e101a8b56a9dd402c1ae2bb3ac103af78bfab07602846c340919f46441e6f3fc266dffbba434a6a11d9bf1aa12"
     "bd1911c849b93d0c740feba3c",
     "d51403a2f7c1e76aabc17120b27a3e121ec6bde3c563834bd9afc4afe37406b7693d8b04b57f5bc6c7b79b01002138db87779d4"
     "a250b6588a0f5f555edd63f76ce80179a4e52cc9e2e132128344bfa33"},
    {"e81f9cb64d9ff0416b6ff5c2f342e1350f601a435ef87243a7ff6d7a2e67053084633c9d43aebaf5c0facfcbdb2abfa5",
     "4257ce3b95c3f2d4c63a237603968424",
     {"39b75e1409a922b2aeac", "", "87a806e212ab1721605d9644e36cab"},
     16,
     "cf5666759066e0277c60126a26e3bb54518c07a9b6b9c8658458d49a94290bdf91f560d38189b436cc79401ba6cae08a9f89bdf"
     "48248e5fcdc2cfb3660ba176241",
     "350b6592e20732fc39061478640b3aa73e712c87cdf8f575f7fbcdd51ae4e95dc79cbe284164c731697ad674a9918be9464a176"
     "64e97f004e030580a4ddf7b2bb63cc999ede11ca062c076b7bf655ad8cb"},
};

// Converts each byte vector to a view without copying its bytes. The argument must therefore
// outlive the returned list; the callers keep it in a local variable for that.
std::vector<internal::ByteView> items(const std::vector<Bytes>& ad) {
  return {ad.begin(), ad.end()};
}

TEST(Aez, ReferenceVectors) {
  for (const AezVector& v : kAez) {
    // The message hex is attached to each failure inside the loop, since the vectors have no
    // names.
    SCOPED_TRACE(v.message);
    std::vector<Bytes> ad{Unhex(v.ad[0]), Unhex(v.ad[1]), Unhex(v.ad[2])};
    Bytes key = Unhex(v.key), nonce = Unhex(v.nonce);
    EXPECT_EQ(Hex(internal::AezEncrypt(key, nonce, items(ad), v.tau, Unhex(v.message))), v.result);
    auto back = internal::AezDecrypt(key, nonce, items(ad), v.tau, Unhex(v.result));
    // An assertion, not an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(Hex(*back), v.message);
    // With tau 0 there is no redundancy to check: a changed ciphertext simply decrypts to another
    // message, so a rejection can be expected only for a positive tau.
    if (v.tau > 0) {
      Bytes bad = Unhex(v.result);
      bad[0] ^= 1;
      EXPECT_FALSE(internal::AezDecrypt(key, nonce, items(ad), v.tau, bad).has_value());
    }
  }
}

// Keys of other lengths are hashed to 48 bytes with BLAKE2b first: a short
// key and its extraction from the reference implementation's vectors
// encrypt alike.
TEST(Aez, ExtractsOtherKeyLengths) {
  // Each pair holds a key of another length and the 48-byte key it is hashed to. The one-byte key
  // 00, for instance, stands beside 96 hex digits.
  struct {
    const char* key;
    const char* extracted;
  } cases[] = {
      {"",
       "b32811423377f52d7862286ee1a72ee540524380fda1724a6f25d7978c6fd3244a6caf0498812673c5e05ef583825100"},
      {"00",
       "cc01088536f784f0bb769e41c4957b6d0cde1fcc8cf1d91fc477d4dd6e3fbfcd43d1698d146f348b2c36a339682bec3f"},
  };
  // Nonce and message are arbitrary here, as they only have to be the same on both sides. The test
  // compares two ciphertexts with each other, not with a known answer.
  const Bytes nonce(16), pt = cryptotest::Text("a message past one block");
  for (const auto& c : cases)
    EXPECT_EQ(Hex(internal::AezEncrypt(Unhex(c.key), nonce, {}, 16, pt)),
              Hex(internal::AezEncrypt(Unhex(c.extracted), nonce, {}, 16, pt)))
        << c.key;
}

// Every row: a message seals and opens in place, and flipping a bit of
// the ciphertext, the tag, the data or the nonce makes the open fail.
TEST(KeyedRows, RejectTamperedCiphertextTagDataAndNonce) {
  for (AeadKind kind : {AeadKind::Aez384, AeadKind::DeoxysII256, AeadKind::Ascon128, AeadKind::Ascon128a}) {
    const AeadInfo& info = Info(kind);
    // A key one byte short must be refused by New, whatever size the row asks for: 47 bytes for
    // AEZ-384, 15 for the Ascon rows.
    EXPECT_FALSE(Aead::New(kind, Bytes(info.keySize - 1)));
    // Length 0 leaves a tag alone, 1 and 2 are very short messages, 17 is one byte past a 16-byte
    // block, and 100 is six blocks and four bytes.
    for (size_t len : {size_t(0), size_t(1), size_t(2), size_t(17), size_t(100)}) {
      SCOPED_TRACE(std::string(info.name) + " " + std::to_string(len));
      Bytes key(info.keySize), nonce(info.nonceSize), ad(5), pt(len);
      // The inputs are random on each run, and the sizes come from the row, so one body serves all
      // four kinds. An empty plaintext is skipped because there is nothing to fill.
      for (Bytes* b : {&key, &nonce, &ad, &pt})
        if (!b->empty()) RAND_bytes(b->data(), int(b->size()));
      auto a = Aead::New(kind, key);
      ASSERT_TRUE(a);
      Bytes buf = pt;
      // Makes room for the tag before the views are taken, as resizing may move the data.
      buf.resize(len + 16);
      // Output and plaintext begin at the same address, so this runs the in-place form. The output
      // view covers the whole buffer, the plaintext view only its first len bytes.
      ASSERT_FALSE(a->Seal(buf, nonce, std::span(buf.data(), len), ad));
      // A copy is needed because the in-place open below overwrites the ciphertext, while the
      // tampering checks start from intact sealed bytes.
      const Bytes sealed = buf;
      ASSERT_FALSE(a->Open(buf, nonce, buf, ad));
      // Only the first len bytes are compared, since buf is still 16 bytes longer than the
      // plaintext.
      EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin()));

      std::vector<size_t> flips{len, sealed.size() - 1};  // first and last tag byte
      // Adds the first and last ciphertext bytes. For len 17 the flipped positions are 17, 32, 0
      // and 16; for len 1 position 0 is simply tried twice, and for len 0 only tag bytes are
      // flipped.
      if (len > 0) flips.insert(flips.end(), {0, len - 1});
      for (size_t at : flips) {
        Bytes bad = sealed;
        bad[at] ^= 1;
        // Asks for ErrOpen itself, so a failure for another reason, such as a wrong size, would
        // not pass as a detected change.
        EXPECT_TRUE(runtime::Is(a->Open(nonce, bad, ad).error(), Aead::ErrOpen())) << at;
      }
      Bytes badAd = ad, badNonce = nonce;
      // The data is five bytes long, so index 4 is its last byte; the nonce is changed in its
      // first.
      badAd[4] ^= 0x80;
      badNonce[0] ^= 1;
      EXPECT_FALSE(a->Open(nonce, sealed, badAd));
      // Leaving the data out must fail as well, not just altering it.
      EXPECT_FALSE(a->Open(nonce, sealed, {}));
      EXPECT_FALSE(a->Open(badNonce, sealed, ad));
      // 15 bytes cannot hold the 16-byte tag, so the length check refuses them before a cipher
      // runs. The view is valid even for an empty message, whose sealed form has 16 bytes.
      EXPECT_FALSE(a->Open(nonce, ByteView(sealed).first(15), ad));
    }
  }
}

// The portable rounds agree with the AES instructions where the machine
// has them (elsewhere both calls run the portable rounds, which the
// vectors above check).
TEST(AesRound, PortableMatchesInstructions) {
  // The key buffer has 16 blocks of 16 bytes, as many as the largest round count in the list.
  for (int n : {1, 4, 10, 16}) {
    uint8_t keys[16 * 16], a[16], b[16];
    RAND_bytes(keys, sizeof keys);
    RAND_bytes(a, sizeof a);
    // Both versions work in place, so each needs its own copy of the same starting block.
    std::memcpy(b, a, 16);
    internal::AesRounds(a, keys, n);
    internal::AesRoundsPortable(b, keys, n);
    EXPECT_EQ(Hex(a), Hex(b)) << n << " rounds";
  }
  uint8_t keys[17 * 16], perms[17 * 16], tweak[16], a[16], b[16];
  RAND_bytes(keys, sizeof keys);
  RAND_bytes(perms, sizeof perms);
  // Keeps every entry an index into a 16-byte block: a random 0x9c, for example, becomes 12.
  // Entries may repeat, so these are index tables and not true permutations.
  for (uint8_t& p : perms) p &= 15;
  RAND_bytes(tweak, sizeof tweak);
  RAND_bytes(a, sizeof a);
  std::memcpy(b, a, 16);
  internal::TweakedRounds(a, tweak, keys, perms, 16);
  internal::TweakedRoundsPortable(b, tweak, keys, perms, 16);
  EXPECT_EQ(Hex(a), Hex(b)) << "tweaked";
}

// Returns what the command printed. Failures come back as text too, so the caller's comparison
// fails and shows the reason without a second error path.
std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  // A nonzero status puts a prefix before the output, so partial output from a failed command is
  // not taken for a plain answer.
  return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, which must
// be the test body. A missing module skips the test, unless the oracles are required, in which
// case it fails.
#define REQUIRE_ORACLE(dir, module)                                             \
  if (std::string why = cryptotest::OracleMissing(dir, module); !why.empty()) { \
    if (cryptotest::OraclesRequired()) FAIL() << why;                           \
    GTEST_SKIP() << why;                                                        \
  }

// Each row against its npm implementation over lengths around the block
// and rate borders, with and without data.
TEST(KeyedRows, AgreeWithIndependentImplementations) {
  std::filesystem::path dir = ZANTOR_ORACLE_DIR;
  // All the modules are checked before any work begins, so the test does not run for some kinds
  // and then skip the rest.
  for (const char* m : {"ascon-js", "@oasisprotocol/deoxysii", "aez"}) REQUIRE_ORACLE(dir, m);
  struct Case {
    AeadKind kind;
    const char* name;
  } cases[] = {{AeadKind::Ascon128, "ascon128"},
               {AeadKind::Ascon128a, "ascon128a"},
               {AeadKind::DeoxysII256, "deoxysii"},
               {AeadKind::Aez384, "aez"}};
  // Pairs of plaintext and data length. They sit around 8 bytes, the Ascon-128 rate, around 16,
  // the Ascon-128a rate and the Deoxys block, and around 32, with some longer messages at the end.
  const std::pair<size_t, size_t> sizes[] = {{0, 0},  {1, 0},  {7, 3},   {8, 8},   {15, 16}, {16, 17},  {18, 0},
                                             {31, 1}, {32, 0}, {33, 40}, {65, 0}, {200, 5}, {1000, 0}};
  // One oracle process per kind: every case's arguments in one call, two
  // answer lines (its seal, our ciphertext opened) per case.
  for (const auto& c : cases) {
    // The three lists grow in step: each case adds six arguments, two expected lines and one
    // trace. Their common order is what pairs answers with cases later.
    std::string args, want;
    std::vector<std::string> traces;
    for (auto [ptLen, adLen] : sizes) {
      Bytes key(Info(c.kind).keySize), nonce(Info(c.kind).nonceSize), ad(adLen), pt(ptLen);
      for (Bytes* b : {&key, &nonce, &ad, &pt})
        if (!b->empty()) RAND_bytes(b->data(), int(b->size()));
      auto ct = Aead::New(c.kind, key)->Seal(nonce, pt, ad);
      ASSERT_TRUE(ct.ok());
      // The data and the plaintext are quoted because either may be empty, and the shell would
      // drop an unquoted empty argument and shift those after it. The other fields have at least
      // one byte.
      args += std::string(" ") + c.name + " " + Hex(key) + " " + Hex(nonce) + " '" + Hex(ad) + "' '" + Hex(pt) + "' " +
              Hex(*ct);
      // The 13 sizes give 26 expected lines per kind. An empty plaintext still adds its own blank
      // line.
      want += Hex(*ct) + "\n" + Hex(pt) + "\n";
      traces.push_back(std::string(c.name) + " pt " + std::to_string(ptLen) + " ad " + std::to_string(adLen));
    }
    // Running in the oracle directory lets node find the script and its modules. Error output is
    // merged in, so a crash shows up in the failure message.
    std::string out = run("cd " + dir.string() + " && node keyed_aead.mjs" + args + " 2>&1");
    // Compared case by case, so a difference names its sizes.
    std::istringstream got(out), wanted(want);
    for (const auto& trace : traces) {
      SCOPED_TRACE(trace);
      std::string g1, g2, w1, w2;
      // Reading by line keeps the blank lines of empty plaintexts, which reading by word would
      // skip, and so the pairs stay aligned. If the script stopped early, the missing lines read
      // as empty and do not match.
      std::getline(got, g1);
      std::getline(got, g2);
      std::getline(wanted, w1);
      std::getline(wanted, w2);
      EXPECT_EQ(g1, w1) << out.substr(0, 400);
      EXPECT_EQ(g2, w2);
    }
  }
}

// Every vector the aez package ships from the reference implementation
// (1024 of them, tags of 0 and 16 bytes, messages of 0 to 128 bytes).
TEST(Aez, AllShippedReferenceVectors) {
  std::filesystem::path dir = ZANTOR_ORACLE_DIR;
  REQUIRE_ORACLE(dir, "aez");
  // Prints one line per vector: five fixed fields, then the data items. A dash stands for an empty
  // field, because splitting at spaces would otherwise lose it and move the later columns.
  std::string lines =
      run("cd " + dir.string() +
          " && node -e \"for (const v of require('aez/test/test-vectors/encrypt.json')) console.log([v.key, "
          "v.nonce, "
          "v.tau, v.message || '-', v.result || '-', ...v.ad.map(a => a || '-')].join(' '))\"");
  std::istringstream in(lines);
  std::string key, nonce, msg, result;
  size_t tau, count = 0;
  // The loop ends at the first line that does not fit the five fields, so error text from node
  // stops it instead of being used as a vector.
  while (in >> key >> nonce >> tau >> msg >> result) {
    std::string rest;
    // The number of data items varies, so the rest of the line is read separately. No items gives
    // an empty list, while a dash gives a list with one empty item, which AEZ treats as different
    // input.
    std::getline(in, rest);
    std::istringstream adIn(rest);
    std::vector<Bytes> ad;
    for (std::string a; adIn >> a;) ad.push_back(a == "-" ? Bytes{} : Unhex(a));
    if (msg == "-") msg.clear();
    if (result == "-") result.clear();
    // Only encryption is compared here, and a mismatch does not stop the loop, so a single run
    // reports every differing vector.
    EXPECT_EQ(Hex(internal::AezEncrypt(Unhex(key), Unhex(nonce), items(ad), tau, Unhex(msg))), result)
        << key << " " << msg;
    count++;
  }
  // Without this count a failed or cut-off node run would pass after few or no comparisons. The
  // start of the output is shown to explain the difference.
  EXPECT_EQ(count, 1024u) << lines.substr(0, 200);
}

}  // namespace
}  // namespace zantor::platform::crypto
