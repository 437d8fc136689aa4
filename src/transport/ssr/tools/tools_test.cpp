#include "transport/ssr/tools/tools.h"

#include <gtest/gtest.h>

namespace zantor::transport::ssr::tools {
namespace {

TEST(XorShift128Plus, SeedingRulesAndPublishedOutput) {
  uint8_t seq[16];
  for (int i = 0; i < 16; ++i) seq[i] = static_cast<uint8_t>(i);

  // Length 100 replaces the two low bytes of the first word before mixing.
  XorShift128Plus g;
  g.InitFromBinAndLength(seq, 100);
  EXPECT_EQ(g.Next(), 17632931402118967330ull);

  // A short input is zero-extended; no output is discarded.
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  XorShift128Plus h;
  h.InitFromBin(ten);
  EXPECT_EQ(h.s[0], 0x0807060504030201ull);
  EXPECT_EQ(h.s[1], 0x0a09ull);
}

std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

ByteView bytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Published values (RFC 2202 for the HMACs, the usual check strings for
// the checksums, FIPS-197 for AES).
TEST(Tools, PublishedVectors) {
  EXPECT_EQ(hex(HmacMD5(bytes("Jefe"), bytes("what do ya want for nothing?"))),
            "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(hex(HmacSHA1(bytes("Jefe"), bytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hex(MD5Sum(bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex(SHA1Sum(bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Crc32(bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(Adler32(bytes("Wikipedia")), 0x11E60398u);
}

}  // namespace
}  // namespace zantor::transport::ssr::tools
