// CFB over each block cipher: published single-block vectors (read back
// through CFB: with iv x, the keystream of a zero block is E(x)), the
// SP 800-38A CFB128 vector, round trips with partial blocks, key sizes.
#include "platform/crypto/block_cfb.h"

#include <gtest/gtest.h>

#include <string>

namespace zantor::platform::crypto {
namespace {

// Turns each pair of hex digits into a byte, so "4142" gives 0x41 0x42. A last digit without a
// partner is dropped.
std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(BlockCfb, PublishedBlockVectors) {
  // The plain text of a vector is passed as the iv, and cipherText is what the zero block must
  // turn into.
  struct Case {
    CfbCipher cipher;
    const char *key, *plain, *cipherText;
  } cases[] = {
      {CfbCipher::Xtea, "000102030405060708090a0b0c0d0e0f", "4142434445464748", "497df3d072612cb5"},
      {CfbCipher::Blowfish, "0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {CfbCipher::Cast5, "0123456712345678234567893456789a", "0123456789abcdef", "238b4fe5847e44b2"},
      {CfbCipher::TripleDes, "0123456789abcdef0123456789abcdef0123456789abcdef", "4e6f772069732074",
       "3fa40e8a984d4815"},
      {CfbCipher::Twofish, "00000000000000000000000000000000", "00000000000000000000000000000000",
       "9f589f5cf6122c32b6bfec2f2ae8c35a"},
      {CfbCipher::Sm4, "0123456789abcdeffedcba9876543210", "0123456789abcdeffedcba9876543210",
       "681edf34d206965e86b3e94f536e4246"},
      {CfbCipher::Aes, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
       "50fe67cc996d32b6da0937e99bafec60"},
  };
  for (auto& c : cases) {
    auto cfb = BlockCfb::New(c.cipher, unhex(c.key));
    ASSERT_TRUE(cfb) << c.key << ": " << cfb.error().Text();
    auto iv = unhex(c.plain);
    // The vector is one block long, so its length also checks BlockSize: 8 for XTEA and 16 for
    // Twofish, for example.
    ASSERT_EQ((*cfb)->BlockSize(), iv.size());
    std::vector<uint8_t> data(iv.size(), 0);
    (*cfb)->Encrypt(data, iv);
    EXPECT_EQ(data, unhex(c.cipherText)) << c.key;
  }
}

// The data is two blocks long, so the second one comes out right only if the ciphertext of the
// first was fed back. The single-block vectors cannot show that.
TEST(BlockCfb, Sp80038aCfb128) {
  auto cfb = BlockCfb::New(CfbCipher::Aes, unhex("2b7e151628aed2a6abf7158809cf4f3c"));
  ASSERT_TRUE(cfb);
  auto iv = unhex("000102030405060708090a0b0c0d0e0f");
  auto data = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  (*cfb)->Encrypt(data, iv);
  EXPECT_EQ(data, unhex("3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"));
}

TEST(BlockCfb, RoundTripsWithPartialBlocks) {
  struct Case {
    CfbCipher cipher;
    size_t keyLen;
  } cases[] = {{CfbCipher::Aes, 32},       {CfbCipher::Tea, 16},   {CfbCipher::Xtea, 16},
               {CfbCipher::TripleDes, 24}, {CfbCipher::Cast5, 16}, {CfbCipher::Blowfish, 32},
               {CfbCipher::Twofish, 32},   {CfbCipher::Sm4, 16}};
  // One 16-byte iv serves all ciphers; those with 8-byte blocks use its first half.
  std::vector<uint8_t> iv(16, 0x5e);
  for (auto& c : cases) {
    auto cfb = BlockCfb::New(c.cipher, std::vector<uint8_t>(c.keyLen, 7));
    ASSERT_TRUE(cfb);
    // 5 is less than any block here. 20 is two 8-byte blocks or one 16-byte block, with 4 bytes
    // over. 1371 leaves 3 bytes over 171 blocks of 8, or 11 over 85 blocks of 16.
    for (size_t len : {0, 5, 20, 1371}) {
      std::vector<uint8_t> plain(len);
      for (size_t i = 0; i < len; i++) plain[i] = uint8_t(i * 3);
      // Encrypt overwrites its input, so the plaintext is kept apart for the comparisons.
      auto data = plain;
      (*cfb)->Encrypt(data, iv);
      // Empty data has nothing to change, so it would equal the plaintext.
      if (len > 0) {
        EXPECT_NE(data, plain);
      }
      // A second encryption from the same iv gives the same bytes: the iv is
      // reset per call, not carried over.
      auto again = plain;
      (*cfb)->Encrypt(again, iv);
      EXPECT_EQ(again, data);
      (*cfb)->Decrypt(data, iv);
      EXPECT_EQ(data, plain) << int(c.cipher) << " " << len;
    }
  }
}

// Checks that a wrong key length makes New return an error. A null want accepts any message, while
// the others fix the exact text.
TEST(BlockCfb, KeySizeErrors) {
  struct Case {
    CfbCipher cipher;
    size_t keyLen;
    const char* want;
  } cases[] = {
      {CfbCipher::Tea, 15, "tea: incorrect key size"},
      {CfbCipher::Tea, 17, "tea: incorrect key size"},
      {CfbCipher::Cast5, 32, "CAST5: keys must be 16 bytes"},
      {CfbCipher::Aes, 20, nullptr},
      {CfbCipher::TripleDes, 16, nullptr},
  };
  for (auto& c : cases) {
    auto cfb = BlockCfb::New(c.cipher, std::vector<uint8_t>(c.keyLen, 1));
    ASSERT_FALSE(cfb);
    if (c.want) {
      EXPECT_EQ(cfb.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace zantor::platform::crypto
