/*
 * Exercises the DNS message codec from both sides: messages built as values are packed and read
 * back, and wire bytes written by hand are fed to Unpack. The byte-array helpers join wire
 * fragments and supply a fixed 12-byte header, so the first name after it sits at offset 12, the
 * target of the backward pointers in the hand-written messages. Table tests give malformed wire
 * bytes to Unpack and unwritable values to Pack, and expect a failure for each row. Later tests
 * cover truncation by packed size, client-subnet options, and the reply and text helpers. The
 * tests share no mutable state, so they can run in any order.
 */
#include "platform/dnsmsg/msg.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace zantor::platform::dnsmsg {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Uses id 0x1234 and flags 0x8180: response, recursion desired and recursion available, with rcode
// 0. The counts follow in wire order as big-endian 16-bit numbers. They are not derived from the
// body, so a test can claim more records than it supplies.
Bytes header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  return {0x12,
          0x34,
          0x81,
          0x80,
          uint8_t(qd >> 8),
          uint8_t(qd),
          uint8_t(an >> 8),
          uint8_t(an),
          uint8_t(ns >> 8),
          uint8_t(ns),
          uint8_t(ar >> 8),
          uint8_t(ar)};
}

// A message holding every record type the codec knows.
Msg fullMessage() {
  Msg m;
  m.hdr.id = 0xBEEF;
  m.hdr.response = true;
  m.hdr.recursionDesired = true;
  m.hdr.recursionAvailable = true;
  m.hdr.authenticatedData = true;
  m.hdr.rcode = RcodeSuccess;
  // The capital E matters. A later owner is "example.com." in lower case, so a packer that ignored
  // case when compressing would point it at this name and it would come back as "Example.com.",
  // breaking the equality check.
  m.question.push_back({"www.Example.com.", TypeA, ClassINET});
  m.answer.push_back(NewCNAME("www.Example.com.", 300, "edge.example.net."));
  m.answer.push_back(NewA("edge.example.net.", 60, {192, 0, 2, 1}));
  m.answer.push_back(
      NewAAAA("edge.example.net.", 60, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  m.answer.push_back(
      RR{"edge.example.net.", TypeTXT, ClassINET, 10, TXT{{"v=spf1 -all", "", std::string(255, 'x')}}});
  SVCB https;
  https.priority = 1;
  https.target = ".";
  // The order is part of the value, since the vectors are compared element by element. The keys
  // run upwards from 0 to 6 and then 65000, and both keys listed as mandatory are present among
  // the parameters.
  https.params = {SvcMandatory{{SvcKeyAlpn, SvcKeyPort}},
                  SvcAlpn{{"h3", "h2"}},
                  SvcNoDefaultAlpn{},
                  SvcPort{8443},
                  SvcIPv4Hint{{{192, 0, 2, 1}, {192, 0, 2, 2}}},
                  SvcECH{{0x00, 0x04, 0xfe, 0x0d, 0x00, 0x00}},
                  SvcIPv6Hint{{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}},
                  SvcUnknown{65000, {1, 2, 3}}};
  m.answer.push_back(RR{"example.com.", TypeHTTPS, ClassINET, 120, https});
  m.answer.push_back(
      RR{"_svc.example.com.", TypeSVCB, ClassINET, 120, SVCB{2, "svc.example.net.", {SvcPort{53}}}});
  // SOA rdata (names stored expanded), and a type the codec does not know.
  Bytes soa = cat({{2, 'n', 's', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0},
                   {4, 'h', 'o', 's', 't', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0},
                   {0, 0, 0, 1, 0, 0, 0x0e, 0x10, 0, 0, 0x07, 0x08, 0, 0x09, 0x3a, 0x80, 0, 0, 0x0e, 0x10}});
  m.ns.push_back(RR{"example.com.", TypeSOA, ClassINET, 900, Raw{soa}});
  m.extra.push_back(
      RR{"example.com.", 257 /* CAA */, ClassINET, 5, Raw{{0, 5, 'i', 's', 's', 'u', 'e', 'c', 'a'}}});
  RR opt = NewOPT(1232);
  OPT o;
  // A /24 keeps three address bytes, 198.51.100, and drops the 77. The stored option is therefore
  // already in its wire form and can compare equal after the round trip.
  o.options.push_back(EdnsSubnet::FromPrefix(*net::IP::Parse("198.51.100.77"), 24));
  o.options.push_back(EdnsRaw{10 /* cookie */, {1, 2, 3, 4, 5, 6, 7, 8}});
  opt.data = o;
  m.extra.push_back(opt);
  return m;
}

TEST(MsgTest, RoundTripsEveryRecordType) {
  Msg m = fullMessage();
  for (bool compress : {true, false}) {
    auto wire = m.Pack(compress);
    ASSERT_TRUE(wire.ok()) << wire.error().Text();
    auto back = Msg::Unpack(*wire);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    // Equality covers the header, all sections and the rdata variant held, so a record read back
    // as raw bytes instead of its own type would fail here.
    EXPECT_EQ(*back, m) << "compress=" << compress;
  }
  auto small = m.Pack(true), big = m.Pack(false);
  EXPECT_LT(small->size(), big->size());
}

TEST(MsgTest, NamesKeepOddBytesAndCase) {
  // A label holding a dot, a backslash, a blank and a zero byte.
  Msg m;
  // After C++ unescaping the first label reads a\.b\\c\032d\000. The three-digit escapes are
  // decimal, so \032 is a blank, and the label is 8 bytes on the wire.
  m.question.push_back({"a\\.b\\\\c\\032d\\000.MiXed.", TypeA, ClassINET});
  auto wire = m.Pack();
  ASSERT_TRUE(wire.ok()) << wire.error().Text();
  Bytes want = cat(
      {header(1, 0), {8, 'a', '.', 'b', '\\', 'c', ' ', 'd', 0, 5, 'M', 'i', 'X', 'e', 'd', 0, 0, 1, 0, 1}});
  // The message has a default header with id 0 and no flags, while the helper writes fixed ones,
  // so these four bytes are cleared before comparing.
  want[0] = want[1] = want[2] = want[3] = 0;
  EXPECT_EQ(*wire, want);
  auto back = Msg::Unpack(*wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->question[0].name, "a\\.b\\\\c\\032d\\000.MiXed.");
}

TEST(MsgTest, CompressedNamesInRdataAreExpanded) {
  // An SOA whose names point into the question: after unpacking, the rdata
  // must be valid in a message of its own.
  Bytes wire = cat({header(1, 0, 1, 0),
                    {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 6, 0, 1},
                    {0xC0, 12, 0, 6, 0, 1, 0, 0, 0, 60, 0, 32},
                    {2, 'n', 's', 0xC0, 12, 4, 'h', 'o', 's', 't', 0xC0, 12},
                    {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}});
  auto m = Msg::Unpack(wire);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  const auto& raw = std::get<Raw>(m->ns[0].data).data;
  // The rdata takes 32 bytes on the wire: 5 and 7 for the two compressed names, and 20 for the
  // numbers. Expanded, the names take 16 and 18, giving 54. Copying the pointers unchanged would
  // leave 32.
  EXPECT_EQ(raw.size(), 2u + 1 + 13 + 5 + 13 + 20);
  Msg alone;
  alone.ns = m->ns;
  auto again = Msg::Unpack(*alone.Pack());
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->ns, m->ns);
}

TEST(MsgTest, MalformedMessagesFail) {
  // A complete question for "foo.", type A, class IN. Placed straight after the header, its name
  // starts at offset 12, so the records below can use 0xC0, 12 as a valid owner.
  Bytes q = {3, 'f', 'o', 'o', 0, 0, 1, 0, 1};
  struct Case {
    const char* name;
    Bytes wire;
  };
  Bytes longName;
  // Five labels of 63 bytes are each legal, but with their length bytes and the final zero they
  // take 5 * 64 + 1 = 321 bytes.
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  longName.push_back(0);
  // A name of 193 bytes, then one that adds a 63-byte label before
  // pointing at it: 257 bytes once expanded.
  Bytes longByPointers = header(2, 0);
  for (int i = 0; i < 3; ++i) {
    longByPointers.push_back(63);
    longByPointers.insert(longByPointers.end(), 63, 'a');
  }
  // The first zero ends the first name, the next four bytes are its type and class, and 63 is the
  // length byte of the second name's label.
  longByPointers.insert(longByPointers.end(), {0, 0, 1, 0, 1, 63});
  longByPointers.insert(longByPointers.end(), 63, 'b');
  longByPointers.insert(longByPointers.end(), {0xC0, 12, 0, 1, 0, 1});
  // Rows keep the rest of the message plausible so that the named defect is what matters. In
  // "pointer forward", offset 14 holds a zero byte that would read as a root name, so only the ban
  // on forward pointers refuses it. In "pointer loop", the pointer at offset 14 does go backwards,
  // to 12, but reading on from there reaches it again. The CNAME row has all three name bytes in
  // the message while its rdata length says 2, so checking against the message end alone would
  // miss it.
  Case cases[] = {
      {"empty", {}},
      {"short header", {0x12, 0x34, 0x81}},
      {"question count past the end", cat({header(2, 0), q})},
      {"record count past the end", cat({header(1, 30), q})},
      {"counts far above the size", cat({header(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF), q})},
      {"label past the end", cat({header(1, 0), {10, 'a', 'b'}})},
      {"name without its end", cat({header(1, 0), {3, 'f', 'o', 'o'}})},
      {"pointer to itself", cat({header(1, 0), {0xC0, 12, 0, 1, 0, 1}})},
      {"pointer loop", cat({header(1, 0), {1, 'a', 0xC0, 12, 0, 1, 0, 1}})},
      {"pointer forward", cat({header(1, 0), {0xC0, 14, 0, 0, 1, 0, 1}})},
      {"pointer out of bounds", cat({header(1, 0), {0xC0, 0xFF, 0, 1, 0, 1}})},
      {"pointer cut short", cat({header(1, 0), {0xC0}})},
      {"label length 64", cat({header(1, 0), {64}, Bytes(64, 'a'), {0, 0, 1, 0, 1}})},
      {"label type 0x80", cat({header(1, 0), {0x80, 0, 0, 1, 0, 1}})},
      {"name over 255 bytes", cat({header(1, 0), longName, {0, 1, 0, 1}})},
      {"name over 255 bytes through a pointer", longByPointers},
      {"question cut short", cat({header(1, 0), {3, 'f', 'o', 'o', 0, 0, 1}})},
      {"rdata past the end", cat({header(1, 1), q, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2}})},
      {"A with 3 bytes", cat({header(1, 1), q, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3}})},
      {"CNAME longer than its rdata",
       cat({header(1, 1), q, {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 1, 'x', 0}})},
      {"TXT string past rdata", cat({header(1, 1), q, {0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'x'}})},
      {"HTTPS alpn empty id",
       cat({header(1, 1), q, {0xC0, 12, 0, 65, 0, 1, 0, 0, 0, 1, 0, 8, 0, 1, 0, 0, 1, 0, 1, 0}})},
      {"HTTPS port of 3 bytes",
       cat({header(1, 1), q, {0xC0, 12, 0, 65, 0, 1, 0, 0, 0, 1, 0, 10, 0, 1, 0, 0, 3, 0, 3, 1, 2, 3}})},
      {"HTTPS ipv4hint of 5 bytes", cat({header(1, 1), q, {0xC0, 12, 0, 65, 0, 1, 0, 0, 0, 1, 0, 12,
                                                           0,    1,  0, 0,  4, 0, 5, 1, 2, 3, 4, 5}})},
      {"HTTPS param past rdata",
       cat({header(1, 1), q, {0xC0, 12, 0, 65, 0, 1, 0, 0, 0, 1, 0, 7, 0, 1, 0, 0, 1, 0, 9}})},
      {"OPT option past rdata",
       cat({header(0, 0, 0, 1), {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 5, 0, 8, 0, 9, 1}})},
      {"SOA missing its serials",
       cat({header(1, 0, 1), q, {0xC0, 12, 0, 6, 0, 1, 0, 0, 0, 1, 0, 4, 0xC0, 12, 0xC0, 12}})},
  };
  for (const auto& c : cases) {
    auto m = Msg::Unpack(c.wire);
    EXPECT_FALSE(m.ok()) << c.name;
  }
}

TEST(MsgTest, PackRefusesWhatCannotBeWritten) {
  struct Case {
    const char* name;
    Msg m;
  };
  auto withQ = [](std::string n) {
    Msg m;
    m.question.push_back({std::move(n), TypeA, ClassINET});
    return m;
  };
  auto withRR = [](RR rr) {
    Msg m;
    m.answer.push_back(std::move(rr));
    return m;
  };
  std::string longName;
  // Each label of 60 is legal; together they need 5 * 61 + 1 = 306 bytes, so the total limit is
  // what refuses the name.
  for (int i = 0; i < 5; ++i) longName += std::string(60, 'a') + ".";
  // The record rows use the valid owner "a.", which leaves the rdata as the reason to fail. An
  // escape needs three digits and a value that fits a byte, so \25 and \256 are both refused.
  Case cases[] = {
      {"label of 64", withQ(std::string(64, 'a') + ".")},
      {"name over 255", withQ(longName)},
      {"relative name", withQ("example.com")},
      {"empty label", withQ("a..b.")},
      {"empty name", withQ("")},
      {"bad escape", withQ("a\\25.")},
      {"escape above 255", withQ("a\\256.")},
      {"A rdata in AAAA", withRR(RR{"a.", TypeAAAA, ClassINET, 1, A{}})},
      {"long TXT", withRR(RR{"a.", TypeTXT, ClassINET, 1, TXT{{std::string(256, 'x')}}})},
      {"empty alpn", withRR(RR{"a.", TypeHTTPS, ClassINET, 1, SVCB{1, ".", {SvcAlpn{}}}})},
      {"bad SVCB target", withRR(RR{"a.", TypeHTTPS, ClassINET, 1, SVCB{1, "x", {}}})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.m.Pack().ok()) << c.name;
  }
}

TEST(MsgTest, TruncateDropsRecordsFromTheEndAndKeepsOpt) {
  Msg m;
  m.hdr.response = true;
  m.question.push_back({"many.example.com.", TypeA, ClassINET});
  for (int i = 0; i < 100; ++i) {
    // The last address byte is the record's index, which lets the test see which records remain
    // and in what order.
    m.answer.push_back(NewA("many.example.com.", 60, {10, 0, uint8_t(i / 256), uint8_t(i)}));
  }
  m.extra.push_back(NewOPT(4096));
  // Added after the OPT record, so dropping from the end of this section has to pass over OPT
  // rather than simply stop at it.
  m.extra.push_back(NewA("glue.example.com.", 60, {10, 1, 1, 1}));

  Msg fits = m;
  fits.Truncate(4096);
  EXPECT_FALSE(fits.hdr.truncated);
  EXPECT_EQ(fits, m);

  m.Truncate(512);
  EXPECT_TRUE(m.hdr.truncated);
  auto wire = m.Pack();
  ASSERT_TRUE(wire.ok());
  EXPECT_LE(wire->size(), 512u);
  // 12 header + 22 question + 16 per compressed A + 11 OPT.
  EXPECT_EQ(m.answer.size(), (512u - 12 - 22 - 11) / 16);
  EXPECT_EQ(m.answer.back(), NewA("many.example.com.", 60, {10, 0, 0, uint8_t(m.answer.size() - 1)}));
  ASSERT_EQ(m.extra.size(), 1u);
  EXPECT_EQ(m.extra[0].type, TypeOPT);
  EXPECT_EQ(m.question.size(), 1u);

  // Sizes below 512 count as 512.
  Msg tiny = fits;
  tiny.Truncate(100);
  EXPECT_EQ(tiny.answer.size(), m.answer.size());
}

TEST(MsgTest, ClientSubnetFromPrefix) {
  // 23 bits need three bytes, so 255 is dropped and the lowest bit of the third byte is cleared.
  // That bit is already 0 in 2, and IP() pads the missing byte with zero.
  auto v4 = EdnsSubnet::FromPrefix(*net::IP::Parse("192.0.2.255"), 23);
  EXPECT_EQ(v4.family, 1);
  EXPECT_EQ(v4.sourceNetmask, 23);
  EXPECT_EQ(v4.address, (Bytes{192, 0, 2 & 0xFE}));
  EXPECT_EQ(v4.IP().String(), "192.0.2.0");
  auto v6 = EdnsSubnet::FromPrefix(*net::IP::Parse("2001:db8:ffff::1"), 56);
  EXPECT_EQ(v6.family, 2);
  // 56 bits are exactly seven bytes. The seventh is zero here and still counts, because the length
  // follows the prefix and not the last non-zero byte.
  EXPECT_EQ(v6.address.size(), 7u);
  auto full = EdnsSubnet::FromPrefix(*net::IP::Parse("192.0.2.7"), 32);
  EXPECT_EQ(full.address, (Bytes{192, 0, 2, 7}));
  // An option that breaks RFC 7871 is kept raw and survives a round trip.
  Bytes wire = cat({header(0, 0, 0, 1), {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 9, 0, 8, 0, 5, 0, 1, 40, 0, 1}});
  auto m = Msg::Unpack(wire);
  ASSERT_TRUE(m.ok());
  const auto& opt = std::get<OPT>(m->extra[0].data);
  // The option claims a 40-bit source prefix for family 1, whose addresses have only 32 bits, and
  // carries a single address byte.
  ASSERT_TRUE(std::holds_alternative<EdnsRaw>(opt.options[0]));
  auto back = m->Pack();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(Bytes(back->begin() + 12, back->end()), Bytes(wire.begin() + 12, wire.end()));
}

TEST(MsgTest, ReplyAndQuestionHelpers) {
  Msg q;
  q.SetQuestion("example.com.", TypeAAAA);
  q.hdr.checkingDisabled = true;
  q.question.push_back({"second.", TypeA, ClassINET});
  Msg r;
  // A stale rcode in the reply object, which SetReply must reset to success.
  r.hdr.rcode = RcodeRefused;
  r.SetReply(q);
  EXPECT_EQ(r.hdr.id, q.hdr.id);
  EXPECT_TRUE(r.hdr.response);
  EXPECT_TRUE(r.hdr.recursionDesired);
  EXPECT_TRUE(r.hdr.checkingDisabled);
  EXPECT_EQ(r.hdr.rcode, RcodeSuccess);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0].name, "example.com.");
  EXPECT_EQ(r.question[0].String(), "example.com.\tIN\tAAAA");
  EXPECT_EQ(TypeToString(65), "HTTPS");
  EXPECT_EQ(TypeToString(1234), "TYPE1234");
  EXPECT_EQ(RcodeToString(RcodeServerFailure), "SERVFAIL");
  EXPECT_EQ(Fqdn("a.b"), "a.b.");
  // The dot in a\. is escaped and belongs to the label, so a closing dot is added. In the next
  // case the two backslashes form one literal backslash, the dot after them is a real terminator,
  // and the name is returned unchanged.
  EXPECT_EQ(Fqdn("a\\."), "a\\..");
  EXPECT_EQ(Fqdn("a\\\\."), "a\\\\.");
}

}  // namespace
}  // namespace zantor::platform::dnsmsg
