#include "platform/utls/cbc_mac.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "platform/utls/record.h"

namespace zantor::platform::utls {
namespace {

// The masked MAC equals plain HMAC for every data length a record of a
// given size can hold, across the hash block and length-field boundaries.
TEST(CbcMac, MatchesHmacForEveryLength) {
  for (size_t keyLen : {20u, 32u, 48u}) {
    SCOPED_TRACE(keyLen);
    const EVP_MD* md = keyLen == 20 ? EVP_sha1() : keyLen == 32 ? EVP_sha256() : EVP_sha384();
    Bytes key(keyLen);
    RAND_bytes(key.data(), int(key.size()));
    auto mac = CbcMac::New(key);
    ASSERT_NE(mac, nullptr);
    ASSERT_EQ(mac->Size(), keyLen);
    Bytes data(700);
    RAND_bytes(data.data(), int(data.size()));
    for (size_t maxLen : {0u, 1u, 50u, 255u, 256u, 300u, 700u}) {
      size_t minLen = maxLen > 255 ? maxLen - 255 : 0;
      for (size_t len = minLen; len <= maxLen; len++) {
        uint8_t hdr[13] = {0, 0, 0, 0, 0, 0, 0, 7, 23, 3, 3, uint8_t(len >> 8), uint8_t(len)};
        uint8_t got[48], want[EVP_MAX_MD_SIZE];
        mac->Digest(hdr, data.data(), len, minLen, maxLen, got);
        Bytes in(hdr, hdr + 13);
        in.insert(in.end(), data.begin(), data.begin() + long(len));
        unsigned n = 0;
        HMAC(md, key.data(), int(key.size()), in.data(), in.size(), want, &n);
        ASSERT_EQ(Bytes(got, got + keyLen), Bytes(want, want + n)) << maxLen << " " << len;
      }
    }
  }
  EXPECT_EQ(CbcMac::New(Bytes(16)), nullptr);
}

// Sealed CBC records open; a record with bad padding, a bad MAC or a bad
// length is refused, and the sequence number only moves on success.
TEST(CbcRecord, OpenRefusesTampering) {
  for (size_t macLen : {20u, 32u, 48u}) {
    SCOPED_TRACE(macLen);
    Bytes key(16, 1), macKey(macLen, 2);
    auto seal = RecordCipher::New12Cbc(Aead::Aes128Cbc, key, macKey);
    auto open = RecordCipher::New12Cbc(Aead::Aes128Cbc, key, macKey);
    ASSERT_TRUE(seal && open);
    for (size_t size : {0u, 1u, 15u, 16u, 100u, 1000u}) {
      Bytes pt(size, 0x61);
      Bytes rec;
      ASSERT_TRUE(seal->Seal(kApplicationData, pt, rec));
      for (int tamper = 0; tamper < 4; tamper++) {
        SCOPED_TRACE(std::to_string(size) + " tamper " + std::to_string(tamper));
        Bytes r = rec;
        if (tamper == 1) r.back() ^= 1;                 // garbles the last block: padding or MAC
        if (tamper == 2) r[kRecordHeader + 16] ^= 1;    // first data block (or MAC)
        if (tamper == 3) r[kRecordHeader + 0] ^= 0x80;  // IV: flips the first plaintext byte
        uint64_t seq = open->Seq();
        uint8_t type = 0;
        std::span<uint8_t> plain;
        bool ok =
            open->Open(ByteView(r.data(), kRecordHeader),
                       std::span<uint8_t>(r.data() + kRecordHeader, r.size() - kRecordHeader), type, plain);
        EXPECT_EQ(ok, tamper == 0);
        EXPECT_EQ(open->Seq(), seq + (tamper == 0 ? 1 : 0));
        if (ok) {
          EXPECT_EQ(Bytes(plain.begin(), plain.end()), pt);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zantor::platform::utls
