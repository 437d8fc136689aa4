// The keystreams and the legacy AEAD rows against published vectors
// (NIST SP 800-38A and 38C, RFC 6229), against the libraries' own 20-round
// ChaCha (our core is shared with the 8-round rows), and against an
// independent implementation (npm, tests/oracles) for the ChaCha8 rows.
#include "platform/crypto/keystream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <filesystem>

#include "platform/crypto/aead.h"
#include "platform/crypto/chacha.h"
#include "platform/crypto/aead_internal.h"
#include "platform/crypto/crypto_test_util.h"

namespace zantor::platform::crypto {
namespace {

using cryptotest::Unhex;

using cryptotest::Hex;

Bytes xorWith(Keystream& k, Bytes in) {
  k.XorInPlace(in);
  return in;
}

TEST(Keystream, PublishedVectors) {
  const Bytes key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes pt = Unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  struct Case {
    const char* name;
    StreamKind kind;
    Bytes iv;
    std::string ct;
  } cases[] = {
      // SP 800-38A F.5.1, F.3.13 and F.4.1.
      {"CTR-AES128", StreamKind::Aes128Ctr, Unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"},
      {"CFB128-AES128", StreamKind::Aes128Cfb, Unhex("000102030405060708090a0b0c0d0e0f"),
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"},
      {"OFB-AES128", StreamKind::Aes128Ofb, Unhex("000102030405060708090a0b0c0d0e0f"),
       "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = NewKeystream(c.kind, key, c.iv, Direction::Encrypt);
    ASSERT_TRUE(enc.ok());
    // Fed in odd pieces: the stream continues across calls.
    Bytes out = pt;
    (*enc)->XorKeyStream(std::span(out).first(5), std::span(out).first(5));
    (*enc)->XorInPlace(std::span(out).subspan(5, 20));
    (*enc)->XorInPlace(std::span(out).subspan(25));
    EXPECT_EQ(Hex(out), c.ct);
    auto dec = NewKeystream(c.kind, key, c.iv, Direction::Decrypt);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(xorWith(**dec, out), pt);
  }
  // RFC 6229, 40-bit key 0102030405, offsets 0 and 16.
  auto rc4 = NewRc4(Unhex("0102030405"));
  ASSERT_TRUE(rc4.ok());
  EXPECT_EQ(Hex(xorWith(**rc4, Bytes(32, 0))),
            "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919");
}

TEST(Keystream, Rc4Md5KeysWithDigestOfKeyAndIv) {
  Bytes key(16, 7), iv(16, 9);
  auto a = NewKeystream(StreamKind::Rc4Md5, key, iv, Direction::Encrypt);
  auto k = Md5({key, iv});
  auto b = NewRc4(k);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(xorWith(**a, Bytes(100, 0)), xorWith(**b, Bytes(100, 0)));
  iv[0] ^= 1;
  auto c = NewKeystream(StreamKind::Rc4Md5, key, iv, Direction::Encrypt);
  EXPECT_NE(xorWith(**c, Bytes(100, 0)), xorWith(**NewRc4(k), Bytes(100, 0)));
}

// Our ChaCha core at 20 rounds against the libraries, for every nonce form.
TEST(Keystream, ChaChaFormsMatchTheLibraries) {
  ASSERT_GE(sodium_init(), 0);
  Bytes key(32);
  RAND_bytes(key.data(), 32);
  const size_t n = 1000;  // several blocks and a partial one
  for (size_t ivLen : {8, 12, 24}) {
    SCOPED_TRACE(ivLen);
    Bytes iv(ivLen);
    RAND_bytes(iv.data(), int(ivLen));
    StreamKind kind = ivLen == 8    ? StreamKind::ChaCha20
                      : ivLen == 12 ? StreamKind::ChaCha20Ietf
                                    : StreamKind::XChaCha20;
    auto ks = NewKeystream(kind, key, iv, Direction::Decrypt);
    ASSERT_TRUE(ks.ok());
    Bytes ours = xorWith(**ks, Bytes(n, 0)), theirs(n, 0);
    if (ivLen == 8) crypto_stream_chacha20(theirs.data(), n, iv.data(), key.data());
    if (ivLen == 12) crypto_stream_chacha20_ietf(theirs.data(), n, iv.data(), key.data());
    if (ivLen == 24) crypto_stream_xchacha20(theirs.data(), n, iv.data(), key.data());
    EXPECT_EQ(ours, theirs);
  }
}

// One block with counter and nonce as the caller gives them: RFC 8439
// section 2.3.2, then a counter past 2^31 against the library.
TEST(Keystream, ChaChaBlock) {
  Bytes key(32);
  for (int i = 0; i < 32; i++) key[size_t(i)] = uint8_t(i);
  Bytes in = Unhex("01000000000000090000004a00000000");
  uint8_t out[64];
  ChaChaBlock(out, key.data(), in.data(), 20);
  EXPECT_EQ(Bytes(out, out + 64), Unhex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                                        "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"));
  ASSERT_GE(sodium_init(), 0);
  in = Unhex("fedcba98000102030405060708090a0b");
  ChaChaBlock(out, key.data(), in.data(), 20);
  Bytes theirs(64, 0);
  crypto_stream_chacha20_ietf_xor_ic(theirs.data(), theirs.data(), 64, in.data() + 4, 0x98badcfe, key.data());
  EXPECT_EQ(Bytes(out, out + 64), theirs);
}

// The wide ChaCha20 (built for this CPU where it has 512-bit vectors, and
// for the baseline everywhere) against libsodium at lengths around its 16-
// and 32-block batches, in place, with block 0 given out apart (the AEAD's
// one-time key) or the stream starting at a later block.
TEST(Keystream, WideChaCha20MatchesLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  Bytes key(32), nonce(12);
  for (size_t i = 0; i < 32; i++) key[i] = uint8_t(i * 7 + 3);
  for (size_t i = 0; i < 12; i++) nonce[i] = uint8_t(0xa0 + i);
  using Fn = void (*)(uint8_t*, uint8_t*, const uint8_t*, size_t, const uint8_t*, const uint8_t*, uint32_t);
  std::vector<std::pair<const char*, Fn>> impls = {{"baseline", internal::ChaCha20XorWidePortable}};
  if (ChaCha20WideAvailable()) impls.push_back({"512-bit", ChaCha20XorWide});
  for (auto [name, fn] : impls) {
    for (size_t n : {0, 1, 63, 64, 65, 959, 960, 961, 1023, 1024, 1025, 1323, 1984, 1985, 2048, 2049, 5000}) {
      for (bool block0 : {true, false}) {
        SCOPED_TRACE(testing::Message() << name << ", " << n << " bytes, block 0 apart: " << block0);
        Bytes msg(n);
        for (size_t i = 0; i < n; i++) msg[i] = uint8_t(i * 131 + 7);
        Bytes want = msg, ks0(64, 0);
        if (n) crypto_stream_chacha20_ietf_xor_ic(want.data(), want.data(), n, nonce.data(), block0 ? 1 : 7, key.data());
        crypto_stream_chacha20_ietf_xor_ic(ks0.data(), ks0.data(), 64, nonce.data(), 0, key.data());
        Bytes got = msg, got0(64, 0);
        fn(block0 ? got0.data() : nullptr, got.data(), got.data(), n, key.data(), nonce.data(), block0 ? 0 : 7);
        EXPECT_EQ(got, want);
        if (block0) {
          EXPECT_EQ(got0, ks0);
        }
      }
    }
  }
}

TEST(Keystream, SizesAreChecked) {
  EXPECT_FALSE(NewKeystream(StreamKind::Aes256Ctr, Bytes(16), Bytes(16), Direction::Encrypt).ok());
  EXPECT_FALSE(NewKeystream(StreamKind::ChaCha20, Bytes(32), Bytes(12), Direction::Encrypt).ok());
  EXPECT_FALSE(NewRc4({}).ok());
}

// SP 800-38C example 3 (12-byte nonce, 8-byte tag) through the CCM call
// sequence of the AES-CCM rows.
TEST(AeadRows, CcmPublishedVector) {
  const Bytes key = Unhex("404142434445464748494a4b4c4d4e4f");
  const Bytes nonce = Unhex("101112131415161718191a1b");
  const Bytes ad = Unhex("000102030405060708090a0b0c0d0e0f10111213");
  const Bytes pt = Unhex("202122232425262728292a2b2c2d2e2f3031323334353637");
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CCM", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ASSERT_TRUE(internal::CcmInit(enc, dec, aes, key, 12, 8));
  Bytes out(pt.size() + 8);
  ASSERT_TRUE(internal::CcmSeal(enc, out.data(), nonce, pt, ad, 8));
  EXPECT_EQ(Hex(out), "e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5484392fbc1b09951");
  Bytes back(pt.size());
  ASSERT_TRUE(internal::CcmOpen(dec, back.data(), nonce, std::span(out).first(pt.size()),
                                out.data() + pt.size(), ad, 8));
  EXPECT_EQ(back, pt);
  out[3] ^= 1;
  EXPECT_FALSE(internal::CcmOpen(dec, back.data(), nonce, std::span(out).first(pt.size()),
                                 out.data() + pt.size(), ad, 8));
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(aes);
}

// Every new row seals and opens, including empty messages and repeated use
// of one instance, and refuses a changed byte.
TEST(AeadRows, RoundTripAndTamper) {
  for (AeadKind k : {AeadKind::Aes192Gcm, AeadKind::Aes128Ccm, AeadKind::Aes192Ccm, AeadKind::Aes256Ccm,
                     AeadKind::ChaCha8Poly1305, AeadKind::XChaCha8Poly1305}) {
    SCOPED_TRACE(Info(k).name);
    Bytes key(Info(k).keySize, 3), nonce(Info(k).nonceSize, 5);
    auto a = Aead::New(k, key);
    ASSERT_TRUE(a.ok());
    for (size_t len : {0, 1, 2, 100, 16383}) {
      Bytes pt(len, uint8_t(len));
      auto ct = a->Seal(nonce, pt, {});
      ASSERT_TRUE(ct.ok());
      ASSERT_EQ(ct->size(), len + 16);
      auto back = a->Open(nonce, *ct, {});
      ASSERT_TRUE(back.ok()) << len;
      EXPECT_EQ(*back, pt);
      (*ct)[ct->size() / 2] ^= 0x80;
      EXPECT_FALSE(a->Open(nonce, *ct, {}).ok());
    }
    EXPECT_FALSE(Aead::New(k, Bytes(key.size() - 1)).ok());
  }
}

// The construction at 20 rounds is the libraries' ChaCha20-Poly1305 and
// XChaCha20-Poly1305: the 8-round rows run the same code.
TEST(AeadRows, OwnChaChaPolyAt20RoundsMatchesTheLibraries) {
  Bytes key(32), ad(13), pt(300);
  RAND_bytes(key.data(), 32);
  RAND_bytes(ad.data(), 13);
  RAND_bytes(pt.data(), 300);
  for (AeadKind k : {AeadKind::ChaCha20Poly1305, AeadKind::XChaCha20Poly1305}) {
    Bytes nonce(Info(k).nonceSize);
    RAND_bytes(nonce.data(), int(nonce.size()));
    auto lib = Aead::New(k, key)->Seal(nonce, pt, ad);
    Bytes ours(pt.size() + 16);
    internal::ChaChaPolySeal(key.data(), nonce, 20, ours.data(), pt, ad);
    EXPECT_EQ(ours, *lib) << Info(k).name;
  }
}

// ChaCha8-Poly1305, XChaCha8-Poly1305 (HChaCha20 subkey) and
// XChaCha20-Poly1305 against @noble/ciphers.
TEST(AeadRows, ChaCha8RowsAgreeWithIndependentImplementation) {
  std::filesystem::path dir = ZANTOR_ORACLE_DIR;
  if (std::string why = cryptotest::OracleMissing(dir, "@noble/ciphers"); !why.empty()) {
    if (cryptotest::OraclesRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  struct Case {
    AeadKind kind;
    const char* name;
  } cases[] = {{AeadKind::ChaCha8Poly1305, "chacha8poly1305"},
               {AeadKind::XChaCha8Poly1305, "xchacha8poly1305"},
               {AeadKind::XChaCha20Poly1305, "xchacha20poly1305"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes key(32), nonce(Info(c.kind).nonceSize), ad(7), pt(1000);  // past the four-block path
    for (Bytes* b : {&key, &nonce, &ad, &pt}) RAND_bytes(b->data(), int(b->size()));
    auto ct = Aead::New(c.kind, key)->Seal(nonce, pt, ad);
    ASSERT_TRUE(ct.ok());
    std::string cmd = "cd " + dir.string() + " && node shadowsocks.mjs " + c.name + " " + Hex(key) + " " +
                      Hex(nonce) + " " + Hex(ad) + " " + Hex(pt) + " " + Hex(*ct) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << out;
    // The oracle's seal of the same input, then its open of ours.
    EXPECT_EQ(out, Hex(*ct) + "\n" + Hex(pt) + "\n");
  }
}

}  // namespace
}  // namespace zantor::platform::crypto
