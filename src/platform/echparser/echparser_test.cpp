/*
 * Tests the ECH list parser on inputs built byte by byte, so that a single length or field can be
 * made wrong at a time. Small helpers nest the format from the inside out: contents, then an entry
 * with its header, then a list with its outer length. The cases cover accepted lists, skipped
 * versions, and the field name and text carried by errors.
 */
#include "platform/echparser/echparser.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace zantor::platform::echparser {
namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian, as the parser reads it: 0x0020 gives 00 20. Values above 65535 lose their high bits.
Bytes u16(size_t v) {
  return {uint8_t(v >> 8), uint8_t(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One ECHConfig: version, length, then the contents as given.
Bytes entry(uint16_t version, const Bytes& contents) {
  return cat({u16(version), u16(contents.size()), contents});
}

// Builds valid contents unless suites is malformed. The parts before the name's length byte take
// 48 bytes with the default suites (1 + 2 + 2 + 32 + 2 + 8 + 1), and the extensions block at the
// end takes 8; tests cut at these offsets, so a change of layout must update them.
Bytes contents(const std::string& publicName, Bytes suites = {0, 1, 0, 1, 0, 1, 0, 3}) {
  Bytes key(32, 0xAB);
  return cat({{7},
              u16(0x0020),
              u16(key.size()),
              key,
              u16(suites.size()),
              suites,
              {0},
              {uint8_t(publicName.size())},
              Bytes(publicName.begin(), publicName.end()),
              cat({u16(6), u16(0xfe01), u16(2), {9, 9}})});
}

Bytes list(std::initializer_list<Bytes> entries) {
  Bytes body = cat(entries);
  return cat({u16(body.size()), body});
}

// The marker text makes a comparison fail readably when an error carries no EchConfigErr, where a
// null pointer would crash the test.
std::string field(const Error& e) {
  auto* d = runtime::As<EchConfigErr>(e);
  return d ? d->field : "<not an EchConfigErr>";
}

// Each configuration's fields stay within its declared length: neither
// shorter (the fields would run on into the next entry) nor longer.
TEST(EchParserTest, FieldsMustFillTheDeclaredLength) {
  Bytes c = contents("public.example");
  Bytes next = entry(kECHVersion, contents("next.example"));
  // Declares 10 bytes too few, which removes the 8-byte extensions block and the last 2 characters
  // of the name. The name's length byte still says 14, with 12 left.
  Bytes shortEntry = cat({u16(kECHVersion), u16(c.size() - 10), c});
  // The added zero is counted in the declared length but belongs to no field, so it is left over
  // after the extensions.
  Bytes longEntry = entry(kECHVersion, cat({c, {0}}));
  for (const Bytes& bad : {shortEntry, longEntry}) {
    auto got = ParseECHConfigList(list({bad, next}));
    ASSERT_FALSE(got.ok());
  }
  auto longOne = ParseECHConfigList(list({longEntry}));
  ASSERT_FALSE(longOne.ok());
  EXPECT_EQ(field(longOne.error()), "length");
}

TEST(EchParserTest, ParsesEntriesAndSkipsOtherVersions) {
  Bytes good = entry(kECHVersion, contents("public.example"));
  // The contents 1, 2, 3 would not parse as fields, so success shows that another version is
  // skipped unread.
  auto got = ParseECHConfigList(list({good, entry(0xfe0a, {1, 2, 3})}));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  const ECHConfig& c = (*got)[0];
  EXPECT_EQ(c.raw, good);
  EXPECT_EQ(c.Version, kECHVersion);
  EXPECT_EQ(c.ConfigID, 7);
  EXPECT_EQ(c.KemID, 0x0020);
  EXPECT_EQ(c.PublicKey, Bytes(32, 0xAB));
  EXPECT_EQ(c.SymmetricCipherSuite, (std::vector<ECHCipher>{{1, 1}, {1, 3}}));
  EXPECT_EQ(std::string(c.PublicName.begin(), c.PublicName.end()), "public.example");
  EXPECT_EQ(c.Extensions, (std::vector<ECHExtension>{{0xfe01, {9, 9}}}));

  // A list with nothing usable is still a success, with an empty result.
  auto none = ParseECHConfigList(list({entry(0xfe0a, {1}), entry(0x0001, {})}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(EchParserTest, MalformedInputs) {
  Bytes good = entry(kECHVersion, contents("p"));
  Bytes offByOne = list({good});
  // Raises the low byte of the outer length, so the list claims one byte more than it has.
  offByOne[1]++;
  auto e = ParseECHConfigList(offByOne);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "tls: malformed ECHConfigList");
  EXPECT_FALSE(ParseECHConfigList(Bytes{0}).ok());

  Bytes c = contents("p");
  struct Case {
    const char* name;
    Bytes in;
    std::string field;
    std::string text;
  };
  // The suites cases start with one whole pair. With 6 bytes the second pair has a KDF but no
  // AEAD; with 5 bytes even its KDF is cut, so the named field differs.
  Case cases[] = {
      // The name's length byte claims 200 bytes.
      {"public_name overrun", list({entry(kECHVersion, cat({Bytes(c.begin(), c.begin() + 48), {200, 'p'}}))}),
       "public_name", "tls: malformed ECHConfig, invalid public_name field"},
      {"6-byte cipher suites", list({entry(kECHVersion, contents("p", {0, 1, 0, 1, 0, 2}))}),
       "cipher_suites aead_id", "tls: malformed ECHConfig, invalid cipher_suites aead_id field"},
      {"5-byte cipher suites", list({entry(kECHVersion, contents("p", {0, 1, 0, 1, 0}))}),
       "cipher_suites kdf_id", ""},
      {"entry longer than the list", list({cat({u16(kECHVersion), u16(100), {1, 2}})}), "length", ""},
      {"fewer than 4 bytes left", list({good, {0xfe, 0x0d, 0}}), "", "tls: malformed ECHConfig"},
      {"no config_id", list({entry(kECHVersion, {})}), "config_id", ""},
      {"extension data overrun",
       list(
           {entry(kECHVersion, cat({Bytes(c.begin(), c.end() - 8), cat({u16(6), u16(1), u16(9), {1, 2}})}))}),
       "extensions data", ""},
  };
  for (const auto& k : cases) {
    auto r = ParseECHConfigList(k.in);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(field(r.error()), k.field) << k.name << ": " << r.error().Text();
    // An empty text means that the message is not compared, just the field.
    if (!k.text.empty()) {
      EXPECT_EQ(r.error().Text(), k.text) << k.name;
    }
  }
}

}  // namespace
}  // namespace zantor::platform::echparser
