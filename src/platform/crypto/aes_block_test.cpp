/*
 * Holds AesBlock to published AES answers and to its own contract through its public calls. The
 * known-answer test covers the three key sizes, and later tests take keys and expected ciphertexts
 * from the same table by index, so reordering its rows affects them too. The rest check
 * independent blocks, key replacement, refused key lengths and use by several threads at once.
 */
#include "platform/crypto/aes_block.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/crypto/crypto_test_util.h"

namespace zantor::platform::crypto {
namespace {

using cryptotest::Hex;
using cryptotest::Unhex;
using Bytes = std::vector<uint8_t>;

// FIPS-197 appendix C: the same plaintext under the three key sizes.
struct AesBlockVector {
  const char* key;
  const char* cipher;
};
const char kPlain[] = "00112233445566778899aabbccddeeff";
const AesBlockVector kAesBlockVectors[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(AesBlock, Fips197Vectors) {
  for (const auto& v : kAesBlockVectors) {
    auto b = AesBlock::New(Unhex(v.key));
    ASSERT_TRUE(b) << v.key;
    Bytes in = Unhex(kPlain), out(16);
    b->Encrypt(std::span<const uint8_t, 16>(in.data(), 16), std::span<uint8_t, 16>(out.data(), 16));
    EXPECT_EQ(Hex(out), v.cipher);
    // In place, both ways.
    b->Decrypt(std::span<uint8_t, 16>(out.data(), 16));
    EXPECT_EQ(Hex(out), kPlain);
    b->Encrypt(std::span<uint8_t, 16>(out.data(), 16));
    EXPECT_EQ(Hex(out), v.cipher);
  }
}

TEST(AesBlock, ManyBlocksAreEachTheirOwn) {
  auto b = AesBlock::New(Unhex(kAesBlockVectors[0].key));
  ASSERT_TRUE(b);
  Bytes in;
  for (int i = 0; i < 3; i++) {
    Bytes p = Unhex(kPlain);
    in.insert(in.end(), p.begin(), p.end());
  }
  // Three equal plaintext blocks must give three equal ciphertexts; chaining between blocks would
  // change the second and third.
  b->EncryptBlocks(in.data(), in.data(), 3);
  EXPECT_EQ(Hex(in), std::string(kAesBlockVectors[0].cipher) + kAesBlockVectors[0].cipher + kAesBlockVectors[0].cipher);
}

TEST(AesBlock, RekeyKeepsTheLength) {
  auto b = AesBlock::New(Unhex(kAesBlockVectors[2].key));
  ASSERT_TRUE(b);
  Bytes buf = Unhex(kPlain);
  std::span<uint8_t, 16> blk(buf.data(), 16);
  b->Decrypt(blk);  // the decrypting side exists before the new key too
  // Undoing the decryption puts kPlain back in buf, so the check after Rekey compares one
  // plaintext under two keys.
  b->Encrypt(blk);
  EXPECT_FALSE(b->Rekey(Unhex(kAesBlockVectors[0].key)));
  // Differs from row 2's key in the first byte alone: ff in place of 00.
  EXPECT_TRUE(b->Rekey(Unhex("ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")));
  b->Encrypt(blk);
  EXPECT_NE(Hex(buf), kAesBlockVectors[2].cipher);
  // Gives kPlain back only if Rekey changed both contexts, not just the encrypting one.
  b->Decrypt(blk);
  EXPECT_EQ(Hex(buf), kPlain);
  EXPECT_EQ(b->KeySize(), 32u);
}

TEST(AesBlock, RefusesOtherKeySizes) {
  for (size_t n : {0, 15, 17, 31, 33, 64}) {
    auto b = AesBlock::New(Bytes(n));
    ASSERT_FALSE(b) << n;
    EXPECT_EQ(b.error().Text(), "crypto/aes: invalid key size " + std::to_string(n));
  }
}

// One object serves several threads (Shadowsocks 2022 shares its header
// ciphers between connections).
TEST(AesBlock, SharedBetweenThreads) {
  auto b = AesBlock::New(Unhex(kAesBlockVectors[1].key));
  ASSERT_TRUE(b);
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++) {
    // Whichever thread decrypts first creates the decrypting context under the object's lock,
    // while the others may be calling in.
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        Bytes x = Unhex(kPlain);
        std::span<uint8_t, 16> blk(x.data(), 16);
        b->Encrypt(blk);
        if (Hex(x) != kAesBlockVectors[1].cipher) wrong++;
        b->Decrypt(blk);
        if (Hex(x) != kPlain) wrong++;
      }
    });
  }
  // The lambdas hold b and wrong by reference, so the threads must end before the total is read
  // and the locals go away.
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zantor::platform::crypto
