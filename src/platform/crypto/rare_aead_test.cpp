// The AEADs written here from their published designs: the published vectors
// of each (RFC 8452, the AEGIS draft, the LEA reference vectors, RFC 4503),
// the GCM used around LEA checked around AES against libcrypto, tampering
// across all rows, and the npm cross-checks in tests/oracles.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>

#include "platform/crypto/aead.h"
#include "platform/crypto/aead_core.h"
#include "platform/crypto/aes_block.h"
#include "platform/crypto/crypto_test_util.h"
#include "platform/crypto/gcm.h"
#include "platform/crypto/lea.h"
#include "platform/crypto/polyval.h"
#include "platform/crypto/rabbit.h"

namespace zantor::platform::crypto {
namespace {

using cryptotest::Hex;
using cryptotest::Text;
using cryptotest::Unhex;

// The rows the tampering test walks through. A kind added here gets its key size, round trips and
// forgeries checked there without further code.
const AeadKind kRare[] = {AeadKind::Aes128GcmSiv, AeadKind::Aes256GcmSiv,     AeadKind::Aegis128L,
                          AeadKind::Aegis256,     AeadKind::Lea128Gcm,        AeadKind::Lea192Gcm,
                          AeadKind::Lea256Gcm,    AeadKind::Rabbit128Poly1305};

// Zero length skips RAND_bytes, because an empty vector need not have any storage to point to.
Bytes Random(size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), int(n));
  return b;
}

TEST(Polyval, MatchesTheRfc8452Example) {
  // RFC 8452 appendix A: the same key and blocks through POLYVAL and GHASH.
  Bytes h = Unhex("25629347589242761d31f826ba4b757b");
  Bytes x = Unhex("4f4f95668c83dfb6401762bb2d01a262d1a24ddd2721d006bbe45f20d3c9f362");
  uint8_t out[16];
  internal::Polyval p(h.data());
  p.Update(x.data(), x.size());
  p.Sum(out);
  EXPECT_EQ(Hex(out), "f7a3b47b846119fae5b7866cf5e5b77e");
  internal::Ghash g(h.data());
  // Feeding the blocks in two calls gives the same state as one call only because the split falls
  // on a 16-byte boundary. A split inside a block would zero-pad the first piece and change the
  // result.
  g.Update(x.data(), 16);
  g.Update(x.data() + 16, 16);
  g.Sum(out);
  EXPECT_EQ(Hex(out), "bd9b3997046731fb96251b91f9c99d7a");
}

// Everything but name and kind is hex. The last 32 digits of sealed are the 16-byte tag, so sealed
// is always 16 bytes longer than the plaintext.
struct RareAeadVector {
  // Becomes the suffix of the gtest case name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  AeadKind kind;
  const char* key;
  const char* nonce;
  const char* ad;
  const char* plaintext;
  const char* sealed;  // ciphertext then tag
};

// Holds GCM-SIV and AEGIS messages. LEA and Rabbit have their reference vectors in tests of their
// own below, at the level of the block and the keystream.
const RareAeadVector kRareAeadVectors[] = {
    // RFC 8452 appendix C.1 (AES-128-GCM-SIV).
    {"GcmSiv128Empty", AeadKind::Aes128GcmSiv, "01000000000000000000000000000000", "030000000000000000000000",
     "", "", "dc20e2d83f25705bb49e439eca56de25"},
    {"GcmSiv128Eight", AeadKind::Aes128GcmSiv, "01000000000000000000000000000000", "030000000000000000000000",
     "", "0100000000000000", "b5d839330ac7b786578782fff6013b815b287c22493a364c"},
    {"GcmSiv128Twelve", AeadKind::Aes128GcmSiv, "01000000000000000000000000000000",
     "030000000000000000000000", "", "010000000000000000000000",
     "7323ea61d05932260047d942a4978db357391a0bc4fdec8b0d106639"},
    {"GcmSiv128Sixteen", AeadKind::Aes128GcmSiv, "01000000000000000000000000000000",
     "030000000000000000000000", "", "01000000000000000000000000000000",
     "743f7c8077ab25f8624e2e948579cf77303aaf90f6fe21199c6068577437a0c4"},
    // RFC 8452 appendix C.2 (AES-256-GCM-SIV).
    {"GcmSiv256Empty", AeadKind::Aes256GcmSiv,
     "0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "", "",
     "07f5f4169bbf55a8400cd47ea6fd400f"},
    {"GcmSiv256Eight", AeadKind::Aes256GcmSiv,
     "0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "",
     "0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
    // RFC 8452 appendix C.3: the counter wraps from ffffffff to 0.
    {"GcmSiv256CounterWrap", AeadKind::Aes256GcmSiv,
     "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "000000000000000000000000000000004db923dc793ee6497c76dcc03a98e108",
     "f3f80f2cf0cb2dd9c5984fcda908456cc537703b5ba70324a6793a7bf218d3eaffffffff000000000000000000000000"},
    // The AEGIS draft's test vectors 1 to 3 of each variant (128-bit tags).
    {"Aegis128LOneBlock", AeadKind::Aegis128L, "10010000000000000000000000000000",
     "10000200000000000000000000000000", "", "00000000000000000000000000000000",
     "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
    {"Aegis128LEmpty", AeadKind::Aegis128L, "10010000000000000000000000000000",
     "10000200000000000000000000000000", "", "", "c2b879a67def9d74e6c14f708bbcc9b4"},
    {"Aegis128LWithAd", AeadKind::Aegis128L, "10010000000000000000000000000000",
     "10000200000000000000000000000000", "0001020304050607",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "79d94593d8c2119d7e8fd9b8fc77845c5c077a05b2528b6ac54b563aed8efe84cc6f3372f6aa1bb82388d695c3962d9a"},
    {"Aegis256OneBlock", AeadKind::Aegis256,
     "1001000000000000000000000000000000000000000000000000000000000000",
     "1000020000000000000000000000000000000000000000000000000000000000", "",
     "00000000000000000000000000000000", "754fc3d8c973246dcc6d741412a4b2363fe91994768b332ed7f570a19ec5896e"},
    {"Aegis256Empty", AeadKind::Aegis256, "1001000000000000000000000000000000000000000000000000000000000000",
     "1000020000000000000000000000000000000000000000000000000000000000", "", "",
     "e3def978a0f054afd1e761d7553afba3"},
    {"Aegis256WithAd", AeadKind::Aegis256, "1001000000000000000000000000000000000000000000000000000000000000",
     "1000020000000000000000000000000000000000000000000000000000000000", "0001020304050607",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "f373079ed84b2709faee373584585d60accd191db310ef5d8b11833df9dec7118d86f91ee606e9ff26a01b64ccbdd91d"},
};

class RareAeadVectors : public ::testing::TestWithParam<RareAeadVector> {};

TEST_P(RareAeadVectors, SealsAndOpens) {
  const RareAeadVector& v = GetParam();
  Bytes key = Unhex(v.key), nonce = Unhex(v.nonce), ad = Unhex(v.ad), pt = Unhex(v.plaintext);
  auto aead = Aead::New(v.kind, key);
  ASSERT_TRUE(aead) << aead.error().Text();
  auto sealed = aead->Seal(nonce, pt, ad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Hex(*sealed), v.sealed);
  // Opens the published bytes rather than our own output, so Open is held to the vector by itself.
  // Were Seal and Open wrong in the same way, a plain round trip would still pass.
  auto opened = aead->Open(nonce, Unhex(v.sealed), ad);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, pt);
}

// The AEGIS answers must be the same with this switch on. RareAeadVectors runs the same rows
// without touching it, so the two tests together compare both settings against one table.
TEST(Aegis, PortableRoundMeetsTheVectors) {
  internal::AegisUsePortableRound(true);
  for (const RareAeadVector& v : kRareAeadVectors) {
    if (v.kind != AeadKind::Aegis128L && v.kind != AeadKind::Aegis256) continue;
    auto aead = Aead::New(v.kind, Unhex(v.key));
    ASSERT_TRUE(aead);
    auto sealed = aead->Seal(Unhex(v.nonce), Unhex(v.plaintext), Unhex(v.ad));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(Hex(*sealed), v.sealed) << v.name;
  }
  // The switch outlives this test body, so it is turned off again for the tests that run later in
  // the same process.
  internal::AegisUsePortableRound(false);
}

// Supplies the rows to RareAeadVectors. The lambda names each case after its vector, so a failure
// shows GcmSiv128Eight, for example, instead of an index.
INSTANTIATE_TEST_SUITE_P(Published, RareAeadVectors, ::testing::ValuesIn(kRareAeadVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lea, EncryptsTheReferenceVectors) {
  // The first one-block vector of each key size in KISA's reference test
  // vectors (lea_vs.c).
  struct {
    const char *key, *pt, *ct;
  } cases[] = {
      {"07ab6305b025d83f79addaa63ac8ad00", "f28ae3256aad23b415e028063b610c60",
       "64d908fcb7ebfef90fd670106de7c7c5"},
      {"1437af533069bd7525c1560c78bad2a1e534671c007ef27c", "1cb4f4cb6c4bdb5168ea8409727bfd51",
       "69725c6df912f8b70eb511e6663c5870"},
      {"4f6779e2bd1e9319c63015acffefd7a791f0ed59df1b700769fe82e2f0668c35", "dc31cae3da5e0a11c966b020d7cffede",
       "eda2042098f667e857a02db8caa7dff2"},
  };
  for (const auto& c : cases) {
    internal::Lea lea;
    // SetKey picks the key size from the length of its argument: the three cases pass 16, 24 and
    // 32 bytes.
    ASSERT_TRUE(lea.SetKey(Unhex(c.key)));
    Bytes b = Unhex(c.pt);
    // Source and destination are the same buffer, so this also requires that a block can be
    // encrypted in place.
    lea.EncryptBlocks(b.data(), b.data(), 1);
    EXPECT_EQ(Hex(b), c.ct) << c.key;
  }
  internal::Lea bad;
  // 20 bytes lies between the 16-byte and 24-byte key sizes and must be refused, not cut or padded
  // to fit.
  EXPECT_FALSE(bad.SetKey(Bytes(20)));
}

// The GCM template around the AES block must give libcrypto's AES-GCM,
// which shows the mode (counter, GHASH, lengths, tag) apart from the block
// cipher it wraps.
TEST(Gcm, AroundAesMatchesLibcrypto) {
  for (size_t keyLen : {16, 32}) {
    // The lengths cover empty input, part of a block, one exact block, one byte over, and longer
    // messages. Associated data follows as len % 40, so 100 comes with 20 bytes of it and 1000
    // with none.
    for (size_t len : {0, 1, 16, 17, 100, 1000}) {
      Bytes key = Random(keyLen), nonce = Random(12), ad = Random(len % 40), pt = Random(len);
      auto aes = AesBlock::New(key);
      ASSERT_TRUE(aes);
      internal::Gcm<AesBlock> ours{std::move(*aes)};
      Bytes got(len + 16);
      // The core writes ciphertext and tag through a bare pointer, so got must already have len +
      // 16 bytes. It returns true on success.
      ASSERT_TRUE(ours.Seal(got.data(), nonce, pt, ad));
      auto lib = Aead::New(keyLen == 16 ? AeadKind::Aes128Gcm : AeadKind::Aes256Gcm, key);
      ASSERT_TRUE(lib);
      auto want = lib->Seal(nonce, pt, ad);
      ASSERT_TRUE(want);
      EXPECT_EQ(Hex(got), Hex(*want)) << keyLen << " " << len;
      // The spare byte gives back a real address even when len is 0. The comparison below runs
      // over pt's range and never looks at it.
      Bytes back(len + 1);
      // The core takes the ciphertext and the tag separately, so the sealed buffer is cut at len,
      // where the tag begins.
      EXPECT_TRUE(ours.Open(back.data(), nonce, std::span(got).first(len), got.data() + len, ad));
      EXPECT_TRUE(std::equal(pt.begin(), pt.end(), back.begin()));
    }
  }
}

TEST(Rabbit, KeystreamMatchesTheRfcAndReferenceVectors) {
  struct {
    // A null iv means key setup alone. It is not the same as an IV of zeros, because the
    // constructor runs next() four more times whenever an IV is given.
    const char *key, *iv, *stream;
  } cases[] = {
      // RFC 4503 appendix A.1 and A.2, read in byte order (the RFC prints
      // its 128-bit values most significant byte first).
      {"00000000000000000000000000000000", nullptr,
       "02f74a1c26456bf5ecd6a536f05457b1a78ac689476c697b390c9cc515d8e888"},
      {"00000000000000000000000000000000", "0000000000000000",
       "edb70567375dcd7cd89554f85e27a7c68d4adc7032298f7bd4eff504aca6295f"},
      {"00000000000000000000000000000000", "597e26c175f573c3",
       "6d7d012292ccdce0e2120058b94ecd1f2e6f93edff99247b012521d1104e5fa7"},
      // The eSTREAM reference implementation's short outputs (ciphertext of
      // the given plaintext), which cut the stream inside a block.
      {"2923be84e16cd6ae529049f1f1bbe9eb", nullptr, "b3:53"},
      {"c843bb8ba61f035a7d0938251f5dd4cb", nullptr, "fc96f5:0f58c9"},
      {"d5e980b2eac9cc53bf67d6bf14d67e2d", nullptr, "dc8e6683ef5749:2d7d5384c6280d"},
  };
  for (const auto& c : cases) {
    Bytes key = Unhex(c.key), iv = c.iv ? Unhex(c.iv) : Bytes();
    std::string_view s = c.stream;
    Bytes pt, want;
    // With a colon, the text is plaintext, then expected ciphertext. Without one, it is the
    // expected keystream, and a zero plaintext of equal length makes the XOR output the stream
    // itself.
    if (size_t colon = s.find(':'); colon != s.npos) {
      pt = Unhex(s.substr(0, colon));
      want = Unhex(s.substr(colon + 1));
    } else {
      want = Unhex(s);
      pt.assign(want.size(), 0);
    }
    internal::Rabbit r(key.data(), c.iv ? iv.data() : nullptr);
    Bytes got(pt.size());
    // In two uneven pieces: the stream continues across calls.
    r.XorKeyStream(got.data(), pt.data(), pt.size() / 3);
    // For a 32-byte stream the first call takes 32 / 3 = 10 bytes, so this one starts with the 6
    // bytes left in block 0 and then needs block 1. For the one-byte case the first call has
    // length 0 and must not disturb the stream.
    r.XorKeyStream(got.data() + pt.size() / 3, pt.data() + pt.size() / 3, pt.size() - pt.size() / 3);
    EXPECT_EQ(Hex(got), Hex(want)) << c.key;
  }
}

// Every row: sizes, round trips at block edges and in place, and any
// tampering with ciphertext, tag, associated data or nonce fails and leaves
// no plaintext behind.
TEST(RareAead, EveryRowRoundTripsAndRejectsTampering) {
  for (AeadKind kind : kRare) {
    const AeadInfo& info = Info(kind);
    SCOPED_TRACE(std::string(info.name));
    EXPECT_EQ(info.tagSize, 16u);
    // A key one byte short must be refused at construction, before any message is handled.
    EXPECT_FALSE(Aead::New(kind, Bytes(info.keySize - 1)));
    auto aead = Aead::New(kind, Random(info.keySize));
    ASSERT_TRUE(aead) << aead.error().Text();
    // The short lengths sit on and to either side of 16 and 32 bytes, where padding and the last
    // partial block change. 1000 and 16383 are long messages that also end inside a block.
    for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 64, 1000, 16383}) {
      SCOPED_TRACE(len);
      // The associated data varies apart from the message: len 64 comes with 27 bytes of it, len
      // 1000 with 1.
      Bytes nonce = Random(info.nonceSize), ad = Random(len % 37), pt = Random(len);
      // A failed Open leaves its output wiped (zeros) or untouched (0xAA
      // below); a plaintext without those bytes can equal neither.
      for (uint8_t& b : pt)
        if (b == 0x00 || b == 0xAA) b = 0x55;
      auto sealed = aead->Seal(nonce, pt, ad);
      ASSERT_TRUE(sealed);
      ASSERT_EQ(sealed->size(), len + 16);
      auto opened = aead->Open(nonce, *sealed, ad);
      ASSERT_TRUE(opened) << opened.error().Text();
      EXPECT_EQ(*opened, pt);

      // Now in place: the plaintext sits at the front of its own output buffer, with 16 bytes of
      // room behind it for the tag.
      Bytes buf = pt;
      buf.resize(len + 16);
      // The overloads that write to a caller's buffer return an error, which is true on failure,
      // so ASSERT_FALSE means success here. The overloads that return the bytes are the other way
      // round.
      ASSERT_FALSE(aead->Seal(buf, nonce, std::span(buf.data(), len), ad));
      EXPECT_EQ(buf, *sealed);
      ASSERT_FALSE(aead->Open(buf, nonce, buf, ad));
      // Only the first len bytes are compared; the 16 after them are tag space, not plaintext.
      EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin()));

      // Offsets into the sealed message: ciphertext fills 0 to len - 1 and the tag len to len +
      // 15. The ciphertext flips need len above 0, since len - 1 would otherwise wrap around.
      std::vector<std::pair<std::string, size_t>> flips = {{"tag first", len}, {"tag last", len + 15}};
      if (len) flips.insert(flips.end(), {{"ciphertext first", 0}, {"ciphertext last", len - 1}});
      for (const auto& [what, at] : flips) {
        Bytes bad = *sealed;
        bad[at] ^= 0x01;
        Bytes out(len + 1, 0xAA);
        // The error must be ErrOpen itself, so a failure for another reason, such as a wrong
        // buffer size, does not count as detecting the forgery.
        EXPECT_TRUE(runtime::Is(aead->Open(out, nonce, bad, ad), Aead::ErrOpen())) << what;
        // Nothing decrypted is left where the caller might read it.
        if (len) {
          // Needs at least one byte, since an empty output always equals an empty plaintext. The
          // spare last byte of out is left out.
          EXPECT_NE(Bytes(out.begin(), out.begin() + long(len)), pt) << what;
        }
      }
      // A zero byte is the hardest change to notice where associated data is zero-padded: 15 bytes
      // plus this one fill the same 16-byte block as the 15 bytes padded. Only the length that
      // goes into the tag tells them apart.
      Bytes badAd = ad;
      badAd.push_back(0);
      EXPECT_FALSE(aead->Open(nonce, *sealed, badAd));
      Bytes badNonce = nonce;
      badNonce[0] ^= 0x80;
      EXPECT_FALSE(aead->Open(badNonce, *sealed, ad));
      // Drops the last byte of the tag. At len 0 this leaves 15 bytes, too few to hold a tag at
      // all.
      EXPECT_FALSE(aead->Open(nonce, std::span(*sealed).first(len + 15), ad));
    }
  }
}

// The npm oracles: a seal on each side with the same inputs must agree, and
// each side opens the other's message.
TEST(RareAead, AgreesWithIndependentImplementations) {
  std::filesystem::path dir = ZANTOR_ORACLE_DIR;
  for (const char* module : {"@noble/ciphers", "libsodium-wrappers", "crypto-js"}) {
    // A missing module skips the whole test, even the rows that do not use it, unless the oracles
    // are required; then it is a failure.
    if (std::string why = cryptotest::OracleMissing(dir, module); !why.empty()) {
      if (cryptotest::OraclesRequired()) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
  // Runs the script once and returns its standard output. Arguments are fixed words, hex, a dash
  // or a decimal number, so they need no shell quoting.
  auto run = [&](const std::string& args) {
    std::string cmd = "cd " + dir.string() + " && node rare_aead.mjs " + args;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
    // string. pclose waits for the script, and 0 means it exited normally.
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
  };
  struct {
    const char* name;
    AeadKind kind;
    bool tagChecked;  // libsodium's AEGIS has 256-bit tags only: there the ciphertexts are compared
  } rows[] = {
      {"aes-128-gcm-siv", AeadKind::Aes128GcmSiv, true},
      {"aes-256-gcm-siv", AeadKind::Aes256GcmSiv, true},
      {"aegis-128l", AeadKind::Aegis128L, false},
      {"aegis-256", AeadKind::Aegis256, false},
      {"rabbit128-poly1305", AeadKind::Rabbit128Poly1305, true},
  };
  for (const auto& row : rows) {
    const AeadInfo& info = Info(row.kind);
    for (size_t len : {0, 5, 16, 33, 300}) {
      SCOPED_TRACE(std::string(row.name) + " " + std::to_string(len));
      Bytes key = Random(info.keySize), nonce = Random(info.nonceSize), ad = Random(len % 21),
            pt = Random(len);
      auto aead = Aead::New(row.kind, key);
      ASSERT_TRUE(aead);
      auto ours = aead->Seal(nonce, pt, ad);
      ASSERT_TRUE(ours);
      // An empty argument would vanish from the shell command and shift those after it, so a dash
      // stands in for empty data.
      auto arg = [](const Bytes& b) { return b.empty() ? std::string("-") : Hex(b); };
      std::string out = run(std::string(row.name) + " " + Hex(key) + " " + Hex(nonce) + " " + arg(ad) + " " +
                            arg(pt) + " " + Hex(*ours));
      // The script prints its own sealed message on the first line, then what it got from opening
      // ours.
      size_t nl = out.find('\n');
      ASSERT_NE(nl, std::string::npos) << out;
      std::string theirs = out.substr(0, nl), opened = out.substr(nl + 1);
      if (row.tagChecked) {
        EXPECT_EQ(theirs, Hex(*ours));
        // The remainder keeps its final newline, so an empty plaintext is expected as a lone
        // newline.
        EXPECT_EQ(opened, (pt.empty() ? "" : Hex(pt)) + "\n");
      } else {
        // Two hex digits per byte, so len 5 compares 10 digits and stops before the tag. The
        // script's opening of our message is not compared for these rows.
        EXPECT_EQ(theirs.substr(0, 2 * len), Hex(*ours).substr(0, 2 * len));
      }
    }
  }
  // The Rabbit keystream alone, with and without crossing block edges.
  for (size_t len : {16, 37, 1000}) {
    Bytes key = Random(16), iv = Random(8), zeros(len);
    internal::Rabbit r(key.data(), iv.data());
    Bytes ks(len);
    // XOR with zeros yields the keystream itself. 37 bytes take two whole blocks and 5 bytes of a
    // third, while 16 end exactly on a block edge.
    r.XorKeyStream(ks.data(), zeros.data(), len);
    EXPECT_EQ(run("rabbit-stream " + Hex(key) + " " + Hex(iv) + " " + std::to_string(len)), Hex(ks) + "\n");
  }
}

}  // namespace
}  // namespace zantor::platform::crypto
