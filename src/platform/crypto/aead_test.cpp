#include "platform/crypto/aead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sodium.h>

#include "platform/crypto/crypto_test_util.h"

namespace zantor::platform::crypto {
namespace {

using cryptotest::Text;
using cryptotest::Unhex;

constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
    "would be it.";

struct Vector {
  const char* name;
  AeadKind kind;
  const char* key;
  const char* nonce;
  const char* ad;
  Bytes plaintext;
  const char* sealed;  // ciphertext then tag
};

const Vector kVectors[] = {
    // The published GCM test cases 4 (AES-128) and 16 (AES-256).
    {"Aes128Gcm", AeadKind::Aes128Gcm, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     Unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b1"
           "6aedf5aa0de657ba637b39"),
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b"
     "396a0aac973d58e0915bc94fbc3221a5db94fae95ae7121a47"},
    {"Aes256Gcm", AeadKind::Aes256Gcm, "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     Unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b1"
           "6aedf5aa0de657ba637b39"),
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e"
     "6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
    // RFC 8439 section 2.8.2.
    {"ChaCha20Poly1305", AeadKind::ChaCha20Poly1305,
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
     "50515253c0c1c2c3c4c5c6c7", Text(kSunscreen),
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de"
     "0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b"
     "7a9de576d26586cec64b61161ae10b594f09e26a7e902ecbd0600691"},
    // The XChaCha20-Poly1305 draft's AEAD example (appendix A.3.1).
    {"XChaCha20Poly1305", AeadKind::XChaCha20Poly1305,
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
     "404142434445464748494a4b4c4d4e4f5051525354555657", "50515253c0c1c2c3c4c5c6c7", Text(kSunscreen),
     "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6"
     "708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c9763"
     "7da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf49"},
};

class AeadVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(AeadVectors, SealsOpensAndRejectsTampering) {
  const Vector& v = GetParam();
  Bytes key = Unhex(v.key), nonce = Unhex(v.nonce), ad = Unhex(v.ad), sealed = Unhex(v.sealed);
  auto aead = Aead::New(v.kind, key);
  ASSERT_TRUE(aead) << aead.error().Text();
  EXPECT_EQ(aead->Overhead(), 16u);

  auto out = aead->Seal(nonce, v.plaintext, ad);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, sealed);
  auto opened = aead->Open(nonce, sealed, ad);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, v.plaintext);

  // In place, in both directions (an empty Error is success), on one buffer with room for the tag; the
  // same instance is reused to show no state leaks between messages.
  Bytes buf = v.plaintext;
  buf.resize(v.plaintext.size() + aead->Overhead());
  ASSERT_FALSE(aead->Seal(buf, nonce, std::span(buf.data(), v.plaintext.size()), ad));
  EXPECT_EQ(buf, sealed);
  ASSERT_FALSE(aead->Open(buf, nonce, buf, ad));
  EXPECT_TRUE(std::equal(v.plaintext.begin(), v.plaintext.end(), buf.begin()));

  // Any flipped bit of ciphertext, tag, additional data or nonce fails.
  for (size_t at : {size_t(0), sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[at] ^= 1;
    EXPECT_TRUE(runtime::Is(aead->Open(nonce, bad, ad).error(), Aead::ErrOpen())) << at;
  }
  Bytes badAd = ad;
  badAd[0] ^= 0x80;
  EXPECT_FALSE(aead->Open(nonce, sealed, badAd));
  Bytes badNonce = nonce;
  badNonce.back() ^= 1;
  EXPECT_FALSE(aead->Open(badNonce, sealed, ad));
}

INSTANTIATE_TEST_SUITE_P(Known, AeadVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Aead, EveryKindSealsEmptyMessagesAndChecksSizes) {
  for (AeadKind kind : {AeadKind::Aes128Gcm, AeadKind::Aes256Gcm, AeadKind::ChaCha20Poly1305,
                        AeadKind::XChaCha20Poly1305}) {
    const AeadInfo& info = Info(kind);
    SCOPED_TRACE(std::string(info.name));
    EXPECT_FALSE(Aead::New(kind, Bytes(info.keySize + 1, 7)));
    auto aead = Aead::New(kind, Bytes(info.keySize, 7));
    ASSERT_TRUE(aead);
    Bytes nonce(info.nonceSize, 1);

    // An empty message still carries a tag, and only that tag opens.
    auto tag = aead->Seal(nonce, {}, {});
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->size(), info.tagSize);
    auto empty = aead->Open(nonce, *tag, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    EXPECT_FALSE(aead->Open(nonce, Bytes(info.tagSize - 1), {}));     // shorter than a tag
    EXPECT_FALSE(aead->Seal(Bytes(info.nonceSize + 1), Bytes(3), {}));  // wrong nonce size
    Bytes small(3 + info.tagSize - 1);
    runtime::Error noRoom = aead->Seal(small, nonce, Bytes(3), {});
    EXPECT_TRUE(noRoom);  // no room for the tag
  }
}

// ChaCha20-Poly1305 against libsodium's implementation at lengths around
// the edges of its one-call path (block 0 and the message through a 2 KiB
// scratch, then whole blocks in place and a padded last block), with an AD
// short enough to go into the MAC with its padding and one too long for
// that: sealed bytes equal, in-place sealing and opening, and a forged
// message opens to nothing (out keeps its bytes).
TEST(Aead, ChaCha20Poly1305MatchesLibsodiumAtEveryEdge) {
  ASSERT_GE(sodium_init(), 0);
  Bytes key(32), nonce(12);
  for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(i * 5 + 1);
  auto aead = Aead::New(AeadKind::ChaCha20Poly1305, key);
  ASSERT_TRUE(aead);
  for (size_t n : {0, 1, 15, 16, 63, 64, 65, 1322, 1983, 1984, 1985, 2047, 2048, 2049, 4000, 70000}) {
    for (size_t adLen : {0, 13, 100}) {
      SCOPED_TRACE(testing::Message() << n << " bytes, " << adLen << " of AD");
      nonce[0] = uint8_t(n);
      Bytes pt(n), ad(adLen, 0x3c);
      for (size_t i = 0; i < n; i++) pt[i] = uint8_t(i * 131 + 7);
      Bytes want(n + 16);
      unsigned long long wantLen = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(want.data(), &wantLen, pt.data(), n, ad.data(), adLen, nullptr,
                                                nonce.data(), key.data());
      auto got = aead->Seal(nonce, pt, ad);
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got == want);
      Bytes buf = pt;
      buf.resize(n + 16);
      ASSERT_FALSE(aead->Seal(buf, nonce, std::span(buf.data(), n), ad));
      EXPECT_TRUE(buf == want);
      ASSERT_FALSE(aead->Open(buf, nonce, buf, ad));
      EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin()));
      Bytes forged = want;
      forged[n / 2] ^= 0x10;
      Bytes out(n + 1, 0xee);
      EXPECT_TRUE(runtime::Is(aead->Open(out, nonce, forged, ad), Aead::ErrOpen()));
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xee; }));
    }
  }
}

}  // namespace
}  // namespace zantor::platform::crypto
