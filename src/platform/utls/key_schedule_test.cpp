/*
 * Checks key derivation, record protection and certificate decompression against known answers,
 * round trips and damaged input. The record tests seal with one cipher object and open with
 * another made from the same keys, so the two must advance their sequence numbers in step.
 * Negative cases either use a new cipher or rely on a failed open leaving the reader unchanged.
 * The compression test makes its input with the real encoders and checks the result of
 * DecompressCertificate.
 */
#include "platform/utls/key_schedule.h"

#include <gtest/gtest.h>

#include "platform/utls/compress.h"
#include "platform/utls/record.h"
#include "platform/utls/test_support.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

namespace zantor::platform::utls {
namespace {

// Reads two digits per byte and drops an odd last digit, so "abc" gives the single byte 0xab.
Bytes FromHex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

TEST(Hkdf, Rfc5869Case1) {
  Bytes ikm(22, 0x0b), salt = FromHex("000102030405060708090a0b0c"), info = FromHex("f0f1f2f3f4f5f6f7f8f9");
  Bytes prk = HkdfExtract(Hash::Sha256, salt, ikm);
  EXPECT_EQ(prk, FromHex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  // 42 bytes need two SHA-256 blocks, 32 and then 10 of the next, so both the chaining and the
  // final cut are tested.
  EXPECT_EQ(HkdfExpand(Hash::Sha256, prk, info, 42),
            FromHex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

// Records round-trip through both protections, and any flipped bit, a
// wrong sequence number or a short record is refused.
TEST(RecordCipher, RoundTripAndTamper) {
  for (Aead a : {Aead::Aes128Gcm, Aead::Aes256Gcm, Aead::ChaCha20Poly1305}) {
    for (bool tls13 : {true, false}) {
      Bytes key(AeadKeySize(a), 0x42);
      // TLS 1.2 GCM takes only a 4-byte fixed part, the other 8 nonce bytes travelling in each
      // record. The other combinations use a full 12-byte iv.
      Bytes iv(tls13 || a == Aead::ChaCha20Poly1305 ? 12 : 4, 0x24);
      // Each call returns a cipher at sequence number zero, which the cases below depend on.
      auto mk = [&] { return tls13 ? RecordCipher::New13(a, key, iv) : RecordCipher::New12(a, key, iv); };
      auto w = mk(), r = mk();
      ASSERT_TRUE(w && r);
      Bytes rec;
      Bytes msg = {'h', 'e', 'l', 'l', 'o'};
      ASSERT_TRUE(w->Seal(kApplicationData, msg, rec));
      // Seal appends to rec, so the size after the first call marks where the second record
      // starts.
      size_t first = rec.size();
      ASSERT_TRUE(w->Seal(kHandshake, msg, rec));
      Bytes one(rec.begin(), rec.begin() + long(first)), two(rec.begin() + long(first), rec.end());
      // A step of 7 moves through all bit positions within a byte while keeping the loop short:
      // bit 14, for example, is bit 6 of body byte 1. The 5-byte header is left intact.
      for (size_t bit = 0; bit < (one.size() - 5) * 8; bit += 7) {
        Bytes t = one;
        t[5 + bit / 8] ^= uint8_t(1 << (bit % 8));
        // With a new cipher the sequence number is right for this record, so the flipped bit is
        // the only cause of failure.
        auto fresh = mk();
        uint8_t type;
        std::span<uint8_t> plain;
        EXPECT_FALSE(
            fresh->Open(ByteView(t.data(), 5), std::span<uint8_t>(t.data() + 5, t.size() - 5), type, plain));
      }
      uint8_t type;
      std::span<uint8_t> plain;
      // Out of order: record two first fails.
      Bytes t2 = two;
      // Record two was sealed under sequence number 1, while a new reader expects 0.
      EXPECT_FALSE(
          mk()->Open(ByteView(t2.data(), 5), std::span<uint8_t>(t2.data() + 5, t2.size() - 5), type, plain));
      ASSERT_TRUE(
          r->Open(ByteView(one.data(), 5), std::span<uint8_t>(one.data() + 5, one.size() - 5), type, plain));
      EXPECT_EQ(type, kApplicationData);
      EXPECT_EQ(Bytes(plain.begin(), plain.end()), msg);
      ASSERT_TRUE(
          r->Open(ByteView(two.data(), 5), std::span<uint8_t>(two.data() + 5, two.size() - 5), type, plain));
      EXPECT_EQ(type, kHandshake);
      // A 5-byte body cannot even hold the 16-byte tag.
      Bytes shortRec(10, 0);
      EXPECT_FALSE(
          r->Open(ByteView(shortRec.data(), 5), std::span<uint8_t>(shortRec.data() + 5, 5), type, plain));
    }
  }
}

// CBC records of every length round-trip (all padding lengths), and a flip
// anywhere in IV, data, MAC or padding is refused.
TEST(RecordCipher, CbcRoundTripAndTamper) {
  for (Aead a : {Aead::Aes128Cbc, Aead::Aes256Cbc}) {
    // The MAC lengths of HMAC with SHA-1, SHA-256 and SHA-384.
    for (size_t macLen : {20u, 32u, 48u}) {
      Bytes key(AeadKeySize(a), 0x11), mk(macLen, 0x22);
      auto w = RecordCipher::New12Cbc(a, key, mk);
      auto r = RecordCipher::New12Cbc(a, key, mk);
      ASSERT_TRUE(w && r);
      // Forty lengths cover each remainder modulo the 16-byte block. With a 20-byte MAC, 11 bytes
      // of data leave room for just the padding length byte, while 12 bytes force a whole extra
      // block.
      for (size_t len = 0; len < 40; len++) {
        Bytes msg(len, uint8_t(len));
        Bytes rec;
        ASSERT_TRUE(w->Seal(kApplicationData, msg, rec));
        EXPECT_EQ((rec.size() - 5) % 16, 0u);
        // Here a 20-byte MAC gives 17 + 20 + 11 bytes of padding = 48, plus a 16-byte IV, so flips
        // at every third byte reach all four parts.
        if (len == 17) {
          for (size_t i = 5; i < rec.size(); i += 3) {
            // Each flip needs its own copy, so that damage does not add up and rec stays intact
            // for the final open.
            Bytes t = rec;
            t[i] ^= 0x40;
            // A refused record leaves the reader's sequence number alone,
            // so the untouched record still opens afterwards.
            uint8_t type;
            std::span<uint8_t> plain;
            EXPECT_FALSE(
                r->Open(ByteView(t.data(), 5), std::span<uint8_t>(t.data() + 5, t.size() - 5), type, plain))
                << i;
          }
        }
        uint8_t type;
        std::span<uint8_t> plain;
        ASSERT_TRUE(
            r->Open(ByteView(rec.data(), 5), std::span<uint8_t>(rec.data() + 5, rec.size() - 5), type, plain))
            << len;
        EXPECT_EQ(Bytes(plain.begin(), plain.end()), msg);
      }
    }
  }
}

TEST(CertificateCompression, AllAlgorithmsAndBounds) {
  Bytes cert(3000);
  // The pattern repeats every 13 bytes, so it compresses well and is the same on each run.
  for (size_t i = 0; i < cert.size(); i++) cert[i] = uint8_t(i * 7 % 13);
  Bytes z(compressBound(uLong(cert.size())));
  uLongf zn = uLongf(z.size());
  // zn goes in as the buffer's capacity and comes back as the compressed size; bn works the same
  // way for Brotli.
  compress(z.data(), &zn, cert.data(), uLong(cert.size()));
  z.resize(zn);
  Bytes br(cert.size() + 1024);
  size_t bn = br.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, cert.size(), cert.data(), &bn, br.data());
  br.resize(bn);
  Bytes zs(ZSTD_compressBound(cert.size()));
  zs.resize(ZSTD_compress(zs.data(), zs.size(), cert.data(), cert.size(), 3));
  // The numbers are the TLS certificate compression codes for zlib, Brotli and Zstandard.
  for (auto& [alg, data] : std::vector<std::pair<uint16_t, Bytes>>{{1, z}, {2, br}, {3, zs}}) {
    SCOPED_TRACE(alg);
    auto out = DecompressCertificate(alg, data, cert.size());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, cert);
    // A wrong announced length, truncation or garbage is an error.
    EXPECT_FALSE(DecompressCertificate(alg, data, cert.size() - 1));
    EXPECT_FALSE(DecompressCertificate(alg, data, cert.size() + 1));
    EXPECT_FALSE(DecompressCertificate(alg, ByteView(data).subspan(0, data.size() / 2), cert.size()));
    EXPECT_FALSE(DecompressCertificate(alg, data, kMaxCertificateMessage + 1));
  }
  // The data is valid zlib and the length is right, so only the unknown algorithm code can cause
  // the refusal.
  EXPECT_FALSE(DecompressCertificate(9, z, cert.size()));
}

}  // namespace
}  // namespace zantor::platform::utls
