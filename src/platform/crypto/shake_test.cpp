#include "platform/crypto/shake.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace zantor::platform::crypto {
namespace {

std::string squeezeHex(std::span<const uint8_t> in, size_t n) {
  Shake128 s;
  s.Write(in);
  std::vector<uint8_t> out(n);
  s.Read(out);
  std::string h;
  for (uint8_t b : out) h += fmt::format("{:02x}", b);
  return h;
}

// FIPS 202 example values (SHAKE128, 256 output bits) and the 200-byte 0xa3
// message of the NIST example files, whose absorb crosses a block edge.
TEST(Shake128, Fips202Vectors) {
  EXPECT_EQ(squeezeHex({}, 32), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(squeezeHex(abc, 32), "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8");
  std::vector<uint8_t> a3(200, 0xa3);
  EXPECT_EQ(squeezeHex(a3, 32).substr(0, 16), "131ab8d2b594946b");
}

// Squeezing in small pieces gives the same stream as one long squeeze of
// libcrypto, across several permutations and for inputs around the rate.
TEST(Shake128, IncrementalOutputMatchesOneShot) {
  for (size_t inLen : {0, 16, 167, 168, 169, 400}) {
    std::vector<uint8_t> in(inLen);
    for (size_t i = 0; i < inLen; ++i) in[i] = uint8_t(i * 7 + 1);
    std::vector<uint8_t> want(1000);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinalXOF(ctx, want.data(), want.size());
    EVP_MD_CTX_free(ctx);

    Shake128 s;
    s.Write(std::span(in).first(inLen / 2));
    s.Write(std::span(in).subspan(inLen / 2));
    std::vector<uint8_t> got;
    for (size_t step = 1; got.size() < want.size(); step = step % 13 + 1) {
      std::vector<uint8_t> piece(std::min(step, want.size() - got.size()));
      s.Read(piece);
      got.insert(got.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(got, want) << inLen;
  }
  Shake128 s;
  EXPECT_EQ(s.NextUint16(), 0x7f9c);
  EXPECT_EQ(s.NextUint16(), 0x2ba4);
}

}  // namespace
}  // namespace zantor::platform::crypto
