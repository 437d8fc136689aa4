/*
 * Checks that accepted spellings of one id parse to the same bytes, that near misses fall through
 * to hashing, and that generated ids carry the right version and variant bits. Fixed vectors pin
 * the hashed output, since configured ids must map to the same UUID on every run.
 */
#include "common/utils/uuid.h"

#include <gtest/gtest.h>

namespace zantor::common::utils {
namespace {

constexpr std::string_view kCanonical = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(UUID, MapReadsEveryAcceptedForm) {
  const UUID want = *ParseUUID(kCanonical);
  EXPECT_EQ(want.String(), kCanonical);
  for (std::string_view form : {
           "b831381d-6324-4d53-ad4f-8cda48b30811",
           "B831381D-6324-4D53-AD4F-8CDA48B30811",
           "b831381d63244d53ad4f8cda48b30811",
           "{b831381d-6324-4d53-ad4f-8cda48b30811}",
           "{b831381d63244d53ad4f8cda48b30811}",
           "urn:uuid:b831381d-6324-4d53-ad4f-8cda48b30811",
           "urn:uuid:b831381d63244d53ad4f8cda48b30811",
       }) {
    EXPECT_EQ(UUIDMap(form), want) << form;
  }
}

// Texts that look almost like UUIDs are names: they map to version 5.
TEST(UUID, MapTurnsOtherTextsIntoVersion5) {
  // The trailing x makes 37 characters and the braced urn form 47, lengths the parser refuses
  // outright. The underscore, the letter g, the square brackets, the upper-case prefix and the
  // shifted hyphen keep an accepted length and fail on content.
  for (std::string_view name : {
           "my-password",
           "",
           "b831381d-6324-4d53-ad4f-8cda48b30811x",
           "b831381d_6324-4d53-ad4f-8cda48b30811",
           "g831381d-6324-4d53-ad4f-8cda48b30811",
           "[b831381d-6324-4d53-ad4f-8cda48b30811]",
           "urn:uuid:{b831381d-6324-4d53-ad4f-8cda48b30811}",
           "URN:UUID:b831381d-6324-4d53-ad4f-8cda48b30811",
           "b831381d-63244-d53-ad4f-8cda48b30811",
       }) {
    UUID u = UUIDMap(name);
    EXPECT_EQ(u, NewUUIDV5(kNilUUID, name)) << name;
    EXPECT_EQ(u, UUIDMap(name)) << name;
    EXPECT_EQ(u.bytes[6] >> 4, 5) << name;
    // The mask keeps the two variant bits, which must read 10.
    EXPECT_EQ(u.bytes[8] & 0xc0, 0x80) << name;
  }
}

// Reference values from an independent implementation of RFC 4122.
TEST(UUID, Version5Vectors) {
  EXPECT_EQ(NewUUIDV5(kNilUUID, "my-password").String(), "8a085a73-97ad-58a8-aa38-3191d9e383a7");
  EXPECT_EQ(NewUUIDV5(kNilUUID, "").String(), "e129f27c-5103-5c5c-844b-cdf0a15e160d");
  UUID dns = *ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NewUUIDV5(dns, "www.example.com").String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

TEST(UUID, Version4Bits) {
  auto a = NewUUIDV4();
  auto b = NewUUIDV4();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // With 122 random bits in each id, a chance collision is negligible.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->bytes[6] >> 4, 4);
  EXPECT_EQ(a->bytes[8] & 0xc0, 0x80);
  EXPECT_EQ(ParseUUID(a->String()), *a);
}

}  // namespace
}  // namespace zantor::common::utils
