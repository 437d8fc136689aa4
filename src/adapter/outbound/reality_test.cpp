/*
 * Checks how the Reality options become a client configuration and how they are read from a proxy
 * map. Parse is run on good and bad keys and short IDs, on a short ID that does not fill its
 * field, and without a key. The last test goes through the structure decoder instead.
 */
#include "adapter/outbound/reality.h"

#include <gtest/gtest.h>

namespace zantor::adapter::outbound {
namespace {

using common::structure::Decoder;
using common::structure::ProxySettings;
using platform::json::Map;

// 32 bytes 0x00..0x1f, URL-safe, unpadded.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(RealityOptions, NeedsA32ByteURLSafeKeyAndAShortHexID) {
  struct Case {
    std::string key, shortId, err;
  };
  // The two short ID messages differ only in letter case and tell the checks apart: 18 digits fail
  // the length check ("id"), while 17 pass it and fail as an odd count ("ID").
  const Case cases[] = {
      {kKey, "", ""},
      {kKey, "0123456789abcdef", ""},
      {kKey, "ABcd", ""},
      {kKey, "0123456789abcdef0", "invalid REALITY short ID"},
      {kKey, "0123456789abcdef01", "invalid REALITY short id"},
      {kKey, "abc", "invalid REALITY short ID"},
      {kKey, "zz", "invalid REALITY short ID"},
      {kKey + "=", "", "invalid REALITY public key"},
      {kKey.substr(0, 42), "", "invalid REALITY public key"},
      {kKey + "AAAA", "", "invalid REALITY public key"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+", "", "invalid REALITY public key"},  // std alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.shortId);
    RealityOptions o{c.key, c.shortId, true};
    auto r = o.Parse();
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(*r);
    for (int i = 0; i < 32; ++i) EXPECT_EQ((*r)->PublicKey[i], i);
    EXPECT_TRUE((*r)->SupportX25519MLKEM768);
  }
}

TEST(RealityOptions, ShortIdIsLeftAlignedAndZeroFilled) {
  auto r = RealityOptions{kKey, "ABcd", false}.Parse();
  ASSERT_TRUE(r);
  std::array<uint8_t, 8> want{0xab, 0xcd, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ((*r)->ShortID, want);
  EXPECT_FALSE((*r)->SupportX25519MLKEM768);
}

TEST(RealityOptions, NoPublicKeyMeansNoReality) {
  // The short id is not even looked at.
  auto r = RealityOptions{"", "not hex at all, and far too long", true}.Parse();
  // Two separate questions: the result holds no error, yet the pointer inside it is null, which is
  // how Reality being off is told.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(RealityOptions, DecodedFromTheProxyMap) {
  Decoder d(ProxySettings());
  RealityOptions o;
  // Public_Key still reaches the public-key field, so these decoder settings match names across
  // letter case and underscore or hyphen.
  Map m{{"Public_Key", kKey}, {"short-id", "01"}, {"support-x25519mlkem768", true}};
  // Decode returns an error, so false means success.
  ASSERT_FALSE(d.Decode(m, &o));
  EXPECT_EQ(o.PublicKey, kKey);
  EXPECT_EQ(o.ShortID, "01");
  EXPECT_TRUE(o.SupportX25519MLKEM768);
  // public-key has no omitempty: a map without it is refused.
  RealityOptions missing;
  EXPECT_TRUE(d.Decode(Map{{"short-id", "01"}}, &missing));
}

}  // namespace
}  // namespace zantor::adapter::outbound
