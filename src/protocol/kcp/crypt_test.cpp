/*
 * Runs the ciphers through SealDatagram and OpenDatagram and checks that payloads come back,
 * altered ones are refused, short input is dropped and the CRC matches a known value. allCrypts
 * builds the objects, and datagram lays out an unsealed buffer for them.
 */
#include "protocol/kcp/crypt.h"

#include <gtest/gtest.h>

namespace zantor::protocol::kcp {
namespace {

using platform::crypto::CfbCipher;

std::vector<std::pair<std::string, std::shared_ptr<BlockCrypt>>> allCrypts() {
  std::vector<uint8_t> key(32, 9);
  std::vector<std::pair<std::string, std::shared_ptr<BlockCrypt>>> out;
  struct Row {
    const char* name;
    CfbCipher c;
    size_t keyLen;
  } rows[] = {{"aes", CfbCipher::Aes, 32},        {"tea", CfbCipher::Tea, 16},
              {"xtea", CfbCipher::Xtea, 16},      {"3des", CfbCipher::TripleDes, 24},
              {"cast5", CfbCipher::Cast5, 16},    {"blowfish", CfbCipher::Blowfish, 32},
              {"twofish", CfbCipher::Twofish, 32}};
  // Each cipher takes a prefix of the 32-byte key in the length it needs; dereferencing the result
  // relies on success.
  for (auto& r : rows) out.emplace_back(r.name, *NewBlockCrypt(r.c, std::span(key).first(r.keyLen)));
  out.emplace_back("salsa20", *NewSalsa20BlockCrypt(key));
  out.emplace_back("xor", NewSimpleXORBlockCrypt(std::vector<uint8_t>(1500, 0x42)));
  out.emplace_back("none", NewNoneBlockCrypt());
  out.emplace_back("aes-gcm", *NewAESGCMCrypt(std::span(key).first(16)));
  return out;
}

Bytes datagram(BlockCrypt* c, size_t payload) {
  Bytes b = GetBuffer();
  b.resize(CryptHeaderSize(c) + payload);
  for (size_t i = 0; i < payload; i++) b[CryptHeaderSize(c) + i] = uint8_t(i * 7 + 1);
  return b;
}

TEST(Crypt, EveryCipherRoundTripsAndDropsTampering) {
  for (auto& [name, c] : allCrypts()) {
    for (size_t payload : {0, 13, 1000}) {
      Bytes b = datagram(c.get(), payload);
      Bytes plain = b;
      SealDatagram(c.get(), b);
      // Opening changes the buffer in place, so it works on a copy and b stays sealed for the
      // tampering step.
      Bytes copy = b;
      auto got = OpenDatagram(c.get(), copy);
      ASSERT_TRUE(got) << name << " " << payload;
      ASSERT_EQ(got->size(), payload);
      if (name == "salsa20") {
        // The first half of the nonce travels in clear.
        EXPECT_TRUE(std::equal(b.begin(), b.begin() + 8, copy.begin()));
      }
      EXPECT_TRUE(std::equal(got->begin(), got->end(), plain.begin() + long(CryptHeaderSize(c.get()))))
          << name;
      // Without a payload, the last byte would belong to the CRC or the tag.
      if (payload == 0) continue;
      // A flipped payload byte fails the CRC or the tag.
      Bytes bad = b;
      bad[bad.size() - 1] ^= 0x01;
      EXPECT_FALSE(OpenDatagram(c.get(), bad)) << name;
    }
  }
}

TEST(Crypt, ShortDatagramsAreDropped) {
  auto block = *NewBlockCrypt(CfbCipher::Aes, std::vector<uint8_t>(16, 1));
  // One byte short of the 20-byte header; the 27 below is likewise one short of a 12-byte nonce
  // plus a 16-byte tag.
  std::vector<uint8_t> b(19);
  EXPECT_FALSE(OpenDatagram(block.get(), b));
  auto gcm = *NewAESGCMCrypt(std::vector<uint8_t>(16, 1));
  std::vector<uint8_t> g(27);
  EXPECT_FALSE(OpenDatagram(gcm.get(), g));
}

TEST(Crypt, Crc32MatchesIeee) {
  // The customary check string for CRC algorithms.
  std::string s = "123456789";
  EXPECT_EQ(Crc32({reinterpret_cast<const uint8_t*>(s.data()), s.size()}), 0xCBF43926u);
  EXPECT_EQ(Crc32({}), 0u);
}

}  // namespace
}  // namespace zantor::protocol::kcp
