/*
 * Decodes key/value maps into plain records and compares the members and the exact error texts
 * with what is expected. Each record lists its keys in a static Fields() table that ties a tag
 * such as "port" or "tfo,omitempty" to a member, and the decoder walks that table. Most tests go
 * through DecodeProxy, which uses the proxy settings, with Option as the target. Error texts are
 * compared whole, so their wording, path format and order are part of what is fixed here. Two
 * further records cover key listing and checked fields.
 */
#include "common/structure/structure.h"

#include <gtest/gtest.h>

#include "constant/constant.h"

namespace zantor::common::structure {
namespace {

using platform::json::MakeList;
using platform::json::MakeMap;

// Squashed into Option, so these keys stand beside "name" and "server" in the input map and not
// under a key of their own. All four are omitempty and may be missing without an error.
struct Basic {
  bool TFO = false;
  std::string Interface;
  int RoutingMark = 0;
  constant::DNSPrefer IPVersion = constant::DNSPrefer::DualStack;
  static auto Fields() {
    return FieldList<Basic>{
        Field("tfo,omitempty", &Basic::TFO),
        Field("interface-name,omitempty", &Basic::Interface),
        Field("routing-mark,omitempty", &Basic::RoutingMark),
        Field("ip-version,omitempty", &Basic::IPVersion),
    };
  }
};

struct Nested {
  bool Enable = false;
  std::vector<std::string> Alpn;
  static auto Fields() {
    return FieldList<Nested>{Field("enable,omitempty", &Nested::Enable),
                             Field("alpn,omitempty", &Nested::Alpn)};
  }
};

// Has one member for each kind of value the decoder handles: text, numbers of several widths,
// bytes, lists, maps, an optional record and an untyped value. Only name, server and port lack
// omitempty, so every input must hold these three or the decode reports unset fields.
struct Option {
  Basic basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string Password;
  bool SkipCertVerify = false;
  uint8_t Small = 0;
  double Ratio = 0;
  std::vector<uint8_t> Key;
  std::map<std::string, std::string> Headers;
  std::optional<Nested> Ech;
  Value Any;
  std::vector<int> Numbers;
  static auto Fields() {
    return FieldList<Option>{
        Squash(&Option::basic),
        Field("name", &Option::Name),
        Field("server", &Option::Server),
        Field("port", &Option::Port),
        Field("password,omitempty", &Option::Password),
        Field("skip-cert-verify,omitempty", &Option::SkipCertVerify),
        Field("small,omitempty", &Option::Small),
        Field("ratio,omitempty", &Option::Ratio),
        Field("key,omitempty", &Option::Key),
        Field("headers,omitempty", &Option::Headers),
        Field("ech-opts,omitempty", &Option::Ech),
        Field("any,omitempty", &Option::Any),
        Field("numbers,omitempty", &Option::Numbers),
    };
  }
};

// The value must hold a map, since the result of AsMap is dereferenced unchecked. Members whose
// keys are absent keep what the record already had.
Error DecodeProxy(const Value& v, Option* o) {
  return NewDecoder(ProxySettings()).Decode(*v.AsMap(), o);
}

TEST(Decoder, KeyMatching) {
  // The last spelling needs both rules at once: letter case is folded and underscores are read as
  // hyphens.
  for (const char* key : {"skip-cert-verify", "Skip_Cert_Verify", "SKIP_CERT_VERIFY"}) {
    Option o;
    ASSERT_FALSE(DecodeProxy(MakeMap({{"name", "a"}, {"server", "s"}, {"port", 1}, {key, true}}), &o)) << key;
    EXPECT_TRUE(o.SkipCertVerify) << key;
  }
  // The plug-in settings fold case but do not read underscores as hyphens.
  Option o;
  // The decode succeeds although no field takes this key, so an unmatched key is ignored and not
  // reported.
  auto m = MakeMap({{"name", "a"}, {"server", "s"}, {"port", 1}, {"Skip_Cert_Verify", true}});
  ASSERT_FALSE(NewDecoder(ObfsSettings()).Decode(*m.AsMap(), &o));
  EXPECT_FALSE(o.SkipCertVerify);
  // Exact key wins over a folded one.
  Option p;
  ASSERT_FALSE(DecodeProxy(MakeMap({{"name", "a"}, {"server", "s"}, {"port", 1}, {"PORT", 2}}), &p));
  EXPECT_EQ(p.Port, 1);
  // Folding is ASCII-only: a key with U+017F does not reach skip-cert-verify.
  Option q;
  // The bytes c5 bf are U+017F in UTF-8, a long s that Unicode case folding turns into a plain
  // "s". A Unicode-aware comparison would therefore match this key.
  ASSERT_FALSE(DecodeProxy(
      MakeMap({{"name", "a"}, {"server", "s"}, {"port", 1}, {"\xc5\xbfkip-cert-verify", true}}), &q));
  EXPECT_FALSE(q.SkipCertVerify);
}

TEST(Decoder, Conversions) {
  // A null err means the decode must succeed and give want. Otherwise only the error text is
  // compared and want plays no part.
  struct Case {
    Value port;
    uint16_t want;
    const char* err;
  } cases[] = {
      {443, 443, nullptr},
      {443.9, 443, nullptr},
      {"443", 443, nullptr},
      {"0x1bb", 443, nullptr},
      {"0o673", 443, nullptr},
      {"0673", 443, nullptr},
      {"4_43", 443, nullptr},
      {"443a", 0, "cannot parse 'port' as int: strconv.ParseUint: parsing \"443a\": invalid syntax"},
      {"_443", 0, "cannot parse 'port' as int: strconv.ParseUint: parsing \"_443\": invalid syntax"},
      {"65536", 0, "cannot parse 'port' as int: strconv.ParseUint: parsing \"65536\": value out of range"},
      {true, 0, "'port' expected type 'uint16', got unconvertible type 'bool'"},
      {-1, 0, nullptr},
      {70000, 4464, nullptr},  // numbers are cut to the field's width
  };
  // Texts follow the integer prefixes: 0x1bb is 256 + 176 + 11 = 443, and both 0o673 and 0673 are
  // octal, 384 + 56 + 3 = 443. Texts are range-checked against 16 bits, so "65536" fails, while
  // the number 70000 is cut to 70000 - 65536 = 4464. A fraction is dropped, and -1 becomes 0 and
  // not 65535.
  for (const auto& c : cases) {
    Option o;
    Error e = DecodeProxy(MakeMap({{"name", "a"}, {"server", "s"}, {"port", c.port}}), &o);
    if (c.err) {
      EXPECT_EQ(e.Text(), c.err);
    } else {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_EQ(o.Port, c.want);
    }
  }
}

TEST(Decoder, NumbersToTextAndBooleans) {
  Option o;
  // Text members accept numbers: whole ones print as plain digits, while 1.5 takes the exponent
  // form with at least two exponent digits.
  ASSERT_FALSE(DecodeProxy(MakeMap({{"name", 8}, {"server", 1.5}, {"port", 1}, {"password", 123456}}), &o));
  EXPECT_EQ(o.Name, "8");
  EXPECT_EQ(o.Server, "1.5E+00");
  EXPECT_EQ(o.Password, "123456");
  Option big;
  ASSERT_FALSE(DecodeProxy(MakeMap({{"name", 1e300}, {"server", "s"}, {"port", 1}}), &big));
  EXPECT_EQ(big.Name, "1E+300");

  // Booleans accept neither text nor numbers, though text members accept numbers. Only the common
  // start of the message is searched for, as its end names the type of the value given.
  for (Value v : {Value("true"), Value(1)}) {
    Option b;
    Error e =
        DecodeProxy(MakeMap({{"name", "a"}, {"server", "s"}, {"port", 1}, {"skip-cert-verify", v}}), &b);
    EXPECT_NE(e.Text().find("'skip-cert-verify' expected type 'bool', got unconvertible type"),
              std::string::npos);
  }
}

TEST(Decoder, TextUnmarshalerAndSquash) {
  Option o;
  ASSERT_FALSE(DecodeProxy(MakeMap({{"name", "a"},
                                    {"server", "s"},
                                    {"port", 1},
                                    {"ip-version", "IPv6"},
                                    {"interface_name", "lo"},
                                    {"tfo", true}}),
                           &o));
  // The enum is read from its text form, here in mixed case. The two checks below show that
  // squashed keys get the same folding and underscore rule as Option's own.
  EXPECT_EQ(o.basic.IPVersion, constant::DNSPrefer::IPv6Only);
  EXPECT_EQ(o.basic.Interface, "lo");
  EXPECT_TRUE(o.basic.TFO);
  Option n;
  ASSERT_FALSE(DecodeProxy(MakeMap({{"name", "a"}, {"server", "s"}, {"port", 1}, {"ip-version", 1}}), &n));
  // A number is no text form of the enum, yet it raises no error and the member ends with its
  // initial value.
  EXPECT_EQ(n.basic.IPVersion, constant::DNSPrefer::DualStack);
}

TEST(Decoder, UnsetFieldsAndNulls) {
  Option o;
  o.Server = "kept";
  // A null counts as given: server is missing from the unset list, and its member keeps the
  // earlier value. Only port, which has no entry at all, is reported. The '' in the message is the
  // empty path of the top record.
  Error e = DecodeProxy(MakeMap({{"name", "a"}, {"server", nullptr}}), &o);
  EXPECT_EQ(e.Text(), "'' has unset fields: port");
  EXPECT_EQ(o.Server, "kept");
  Option p;
  e = DecodeProxy(MakeMap({{"name", "a"}}), &p);
  // The unset keys are sorted by name, since Option declares server before port.
  EXPECT_EQ(e.Text(), "'' has unset fields: port, server");
  // Errors are gathered in field order, the unset list last.
  Option q;
  // One failing field does not stop the rest: the bad name, the bad port and the missing server
  // all appear in one text, joined by commas.
  e = DecodeProxy(MakeMap({{"name", true}, {"port", "x"}}), &q);
  EXPECT_EQ(e.Text(),
            "'name' expected type 'string', got unconvertible type 'bool',"
            "cannot parse 'port' as int: strconv.ParseUint: parsing \"x\": invalid syntax,"
            "'' has unset fields: server");
}

TEST(Decoder, ListsMapsAndRecords) {
  Option o;
  // Decoding adds to a map that already has entries and does not replace it, so "Keep" and "Host"
  // make two.
  o.Headers["Keep"] = "1";
  ASSERT_FALSE(
      DecodeProxy(MakeMap({{"name", "a"},
                           {"server", "s"},
                           {"port", 1},
                           {"headers", MakeMap({{"Host", "h"}})},
                           {"ech-opts", MakeMap({{"enable", true}, {"alpn", MakeList({"h2", nullptr})}})},
                           {"any", MakeList({1, "x"})},
                           {"key", "AAEC"},
                           {"numbers", MakeList({1, nullptr, 3})}}),
                  &o));
  EXPECT_EQ(o.Headers.size(), 2u);
  EXPECT_EQ(o.Headers["Host"], "h");
  ASSERT_TRUE(o.Ech);
  EXPECT_TRUE(o.Ech->Enable);
  // A null inside a list becomes the element type's empty value and keeps its place, so later
  // elements do not shift. The same gives the 0 in Numbers below.
  EXPECT_EQ(o.Ech->Alpn, (std::vector<std::string>{"h2", ""}));
  EXPECT_EQ(o.Any, MakeList({1, "x"}));
  // Byte lists are read from base64 text: AAEC is the 6-bit groups 0, 0, 4, 2, which regroup into
  // the bytes 0, 1, 2.
  EXPECT_EQ(o.Key, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(o.Numbers, (std::vector<int>{1, 0, 3}));

  // Paths in the messages join record keys with a dot and put list indexes and map keys in
  // brackets. A null is refused as a map value, though a list takes it. Base64 errors give the
  // offset where reading failed: 3 is the end of "AAE", 1 is the early "=" in "A=EC".
  struct Case {
    const char* key;
    Value v;
    const char* err;
  } cases[] = {
      {"headers", MakeList({1}), "'headers' expected a map, got 'list'"},
      {"headers", MakeMap({{"Host", nullptr}}), "filed headers[Host] invalid"},
      {"headers", MakeMap({{"Host", true}}),
       "'headers[Host]' expected type 'string', got unconvertible type 'bool'"},
      {"ech-opts", MakeMap({{"enable", "yes"}}),
       "'ech-opts.enable' expected type 'bool', got unconvertible type 'string'"},
      {"ech-opts", MakeMap({{"alpn", MakeList({true})}}),
       "'ech-opts.alpn[0]' expected type 'string', got unconvertible type 'bool'"},
      {"numbers", "x", "'numbers' is not a slice"},
      // The padding is missing where the text ends.
      {"key", "AAE", "try decode 'key' by base64 error: illegal base64 data at input byte 3"},
      {"key", "A=EC", "try decode 'key' by base64 error: illegal base64 data at input byte 1"},
  };
  // Every case starts from a fresh record, and the three required keys are given so that the
  // tested key is the only source of errors.
  for (const auto& c : cases) {
    Option x;
    Error e = DecodeProxy(MakeMap({{"name", "a"}, {"server", "s"}, {"port", 1}, {c.key, c.v}}), &x);
    EXPECT_EQ(e.Text(), c.err) << c.key;
  }
}

// Puts the squashed record between other fields to show that its keys keep that position. Hidden
// is bound twice: the "-" entry yields no key, and the entry with an empty tag name takes its key
// from the third argument.
struct Listed {
  Option inner;
  std::vector<Nested> Peers;
  std::map<std::string, Nested> Named;
  std::string Hidden;
  platform::json::Map Rest;
  static auto Fields() {
    return FieldList<Listed>{
        Field("peers,omitempty", &Listed::Peers),
        Squash(&Listed::inner),
        Field("named", &Listed::Named),
        Field("-", &Listed::Hidden),
        Field(",omitempty", &Listed::Hidden, "hidden"),
        Field(",remain", &Listed::Rest),
    };
  }
};

// The key list is what the decoder reads: squashed records' keys where they
// stand, records inside optionals, lists and maps as nested keys, neither
// "-" nor the remainder.
TEST(Decoder, KeysListsWhatIsDecoded) {
  std::vector<std::string> seen;
  // The lambda receives itself as self because it cannot name itself. The explicit void return
  // type is needed, since the recursive call comes before a type could be deduced. A required key
  // gets "!", but the prefix passed down does not, giving "named!" and then "named.enable".
  auto walk = [&](auto& self, const std::vector<KeyInfo>& keys, const std::string& prefix) -> void {
    for (const auto& k : keys) {
      seen.push_back(prefix + k.key + (k.required ? "!" : ""));
      self(self, k.nested, prefix + k.key + ".");
    }
  };
  walk(walk, Keys<Listed>(), "");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "peers",          "peers.enable",   "peers.alpn",     "tfo",        "interface-name",
                      "routing-mark",   "ip-version",     "name!",          "server!",    "port!",
                      "password",       "skip-cert-verify", "small",        "ratio",      "key",
                      "headers",        "ech-opts",       "ech-opts.enable", "ech-opts.alpn", "any",
                      "numbers",        "named!",         "named.enable",   "named.alpn", "hidden",
                  }));
  // The part before the first comma is the key name, so a lone "omitempty" is a key and not a
  // flag.
  EXPECT_TRUE(HasTagFlag("a,squash,omitempty", "omitempty"));
  EXPECT_FALSE(HasTagFlag("omitempty", "omitempty"));
  EXPECT_TRUE(RemainTag(",omitempty,remain"));
  EXPECT_FALSE(RemainTag(",squash,remain"));
}

// NonZero and EvenZero start at values other than 0, so a null that wrote a zero would show up in
// the checks.
struct Checked {
  int Even = 0;
  std::optional<int> Maybe;
  std::string Name;
  int NonZero = 7;
  int EvenZero = 8;
  // Testing the remainder for non-zero also catches negative odd numbers, as -3 % 2 is -1. An
  // empty Error means the value passes.
  static Error even(const std::string& path, const int64_t& v) {
    if (v % 2) return runtime::Errorf("'{}' is odd: {}", path, v);
    return {};
  }
  static Error nonZero(const std::string& path, const int64_t& v) {
    if (v == 0) return runtime::Errorf("'{}' is zero", path);
    return {};
  }
  static auto Fields() {
    return FieldList<Checked>{
        CheckedField<int64_t>("even", &Checked::Even, &Checked::even),
        CheckedField<int64_t>("maybe,omitempty", &Checked::Maybe, &Checked::even),
        Field("name", &Checked::Name),
        CheckedField<int64_t>("nonzero,omitempty", &Checked::NonZero, &Checked::nonZero, NullIs::Zero),
        CheckedField<int64_t>("evenzero,omitempty", &Checked::EvenZero, &Checked::even, NullIs::Zero),
    };
  }
};

// A checked field sees the whole number before it is cut to the member's
// width (2^32 + 3 is odd although the int it would become is 3), keeps its
// member untouched when the check fails, records the failure with the
// record's others, and is listed like any other key.
TEST(Decoder, CheckedFields) {
  Decoder d(ProxySettings());
  Checked c;
  c.Even = 8;
  // The name given as 1 simply becomes the text "1", so the two failed checks are the only errors.
  // The optional stays empty, as a refused value does not create it.
  Error e = d.Decode(*MakeMap({{"even", 4294967299.0}, {"maybe", 5}, {"name", 1}}).AsMap(), &c);
  EXPECT_EQ(e.Text(), "'even' is odd: 4294967299,'maybe' is odd: 5");
  EXPECT_EQ(c.Even, 8);
  EXPECT_FALSE(c.Maybe);

  Checked ok;
  // Checked fields share the usual conversions: the key is folded, and "0x10" is read as 16 before
  // the check runs.
  ASSERT_FALSE(d.Decode(*MakeMap({{"EVEN", "0x10"}, {"maybe", 6}, {"name", "n"}}).AsMap(), &ok));
  EXPECT_EQ(ok.Even, 16);
  EXPECT_EQ(ok.Maybe, 6);
  // Without NullIs::Zero a null on a required checked field still counts as given, so no unset
  // error follows.
  EXPECT_EQ(d.Decode(*MakeMap({{"name", "n"}, {"even", nullptr}}).AsMap(), &ok).Text(), "");

  // Null as zero: checked like a 0 (a rule that refuses 0 refuses it); a
  // zero that passes still leaves the member as it was.
  EXPECT_EQ(d.Decode(*MakeMap({{"name", "n"}, {"even", 2}, {"nonzero", nullptr}}).AsMap(), &ok).Text(),
            "'nonzero' is zero");
  EXPECT_EQ(ok.NonZero, 7);
  ASSERT_FALSE(d.Decode(*MakeMap({{"name", "n"}, {"even", 2}, {"evenzero", nullptr}}).AsMap(), &ok));
  EXPECT_EQ(ok.EvenZero, 8);

  // The other checked fields are omitempty, so only even is missed.
  EXPECT_EQ(d.Decode(*MakeMap({{"name", "n"}}).AsMap(), &ok).Text(), "'' has unset fields: even");
  auto keys = Keys<Checked>();
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_TRUE(keys[0].required);
  EXPECT_FALSE(keys[1].required);
}

}  // namespace
}  // namespace zantor::common::structure
