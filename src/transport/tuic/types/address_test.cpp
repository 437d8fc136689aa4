/*
 * Pins the wire form of addresses byte by byte, then their text forms and the command type texts.
 * Encoding cases go through NewAddress and AppendTo, and reading cases feed hand-written bytes to
 * ReadAddress through a SpanReader. Bytes left in the reader show where an address ended.
 */
#include "transport/tuic/types/address.h"

#include <gtest/gtest.h>

namespace zantor::transport::tuic::types {
namespace {

namespace net = platform::net;

Bytes encodeAddr(const Address& a, bool noneType = true) {
  Bytes b;
  a.AppendTo(b, noneType);
  return b;
}

// Port 53 is 0x0035, so each expected row ends in 0x00, 0x35. The mapped row must come out with 4
// address bytes, not 16.
TEST(TuicAddress, DestinationsOfConnectionRecords) {
  struct Case {
    const char* name;
    std::string host;
    std::optional<net::IP> ip;
    Bytes want;
  } cases[] = {
      {"ipv4", "", net::IP::V4(1, 2, 3, 4), {0x01, 1, 2, 3, 4, 0x00, 0x35}},
      {"mapped", "", net::IP::Parse("::ffff:10.0.0.1"), {0x01, 10, 0, 0, 1, 0x00, 0x35}},
      {"ipv6", "", net::IP::Parse("::1"), {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x35}},
      {"host wins over ip", "a.b", net::IP::V4(1, 2, 3, 4), {0x00, 3, 'a', '.', 'b', 0x00, 0x35}},
      {"empty host no ip", "", std::nullopt, {0x00, 0, 0x00, 0x35}},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.Host = c.host;
    // A row without an IP leaves DstIP at its default, which leads NewAddress to the empty domain
    // name.
    if (c.ip) m.DstIP = *c.ip;
    m.DstPort = 53;
    auto a = NewAddress(m);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(encodeAddr(*a), c.want) << c.name;
  }
}

TEST(TuicAddress, DomainLengthLimit) {
  constant::Metadata m;
  m.Host = std::string(255, 'x');
  m.DstPort = 443;
  auto a = NewAddress(m);
  ASSERT_TRUE(a);
  Bytes b = encodeAddr(*a);
  // Type, length byte, 255 name bytes and port: 259 in all.
  ASSERT_EQ(b.size(), 1 + 1 + 255 + 2u);
  EXPECT_EQ(b[1], 0xFF);
  SpanReader r(b);
  auto back = ReadAddress(r);
  ASSERT_TRUE(back);
  // Compares type, address bytes and port, so the length byte must survive the round trip too.
  EXPECT_EQ(*back, *a);
  // One byte more would wrap the length byte: refused before anything is written.
  m.Host.push_back('x');
  EXPECT_FALSE(NewAddress(m));
}

TEST(TuicAddress, ReadingOddTypes) {
  // Unknown type 0x05: no address bytes, then the port.
  Bytes unknown{0x05, 0x12, 0x34, 0xAA};
  SpanReader r(unknown);
  auto a = ReadAddress(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, 0x05);
  EXPECT_TRUE(a->addr.empty());
  EXPECT_EQ(a->port, 0x1234);
  // The type and the port took 3 of the 4 bytes; 0xAA belongs to whatever follows the address.
  EXPECT_EQ(r.Remaining(), 1u);
  // "None" (version 5): nothing follows; version 4 reads a port after it.
  Bytes none{0xFF, 0x00, 0x35};
  SpanReader r5(none);
  ASSERT_TRUE(ReadAddress(r5));
  // Both bytes after the type are still unread, so no port was taken.
  EXPECT_EQ(r5.Remaining(), 2u);
  SpanReader r4(none);
  auto a4 = ReadAddress(r4, false);
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->port, 0x35);
  // Truncated in the middle: an error, never a short address.
  for (Bytes cut : {Bytes{0x01, 1, 2}, Bytes{0x00, 5, 'a'}, Bytes{0x02}, Bytes{}}) {
    SpanReader rc(cut);
    // The inputs end inside an IPv4 address, inside a 5-byte name, right after the type, and
    // before any byte.
    EXPECT_FALSE(ReadAddress(rc)) << cut.size();
  }
}

TEST(TuicAddress, TextForms) {
  struct Case {
    Address a;
    const char* want;
  } cases[] = {
      {{kAtypDomain, {3, 'a', '.', 'b'}, 80}, "a.b:80"},
      {{kAtypDomain, {3, 'a', ':', 'b'}, 80}, "[a:b]:80"},
      {{kAtypIPv4, {1, 2, 3, 4}, 53}, "1.2.3.4:53"},
      {{kAtypIPv6, Bytes(16, 0), 53}, "[::]:53"},
      {{0x07, {}, 53}, "invalid AddrPort"},
  };
  // A name holding a colon gets brackets, as the port could not be told apart otherwise. Type 0x07
  // has no address bytes, hence no IP to print.
  for (const auto& c : cases) EXPECT_EQ(c.a.String(), c.want);
}

TEST(TuicAddress, NetworkAddresses) {
  auto ip = NewAddressNetAddr(net::Addr::Udp(*net::AddrPort::Parse("[::ffff:1.2.3.4]:53")));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->type, kAtypIPv4);
  // Not an IP in any form, so this one takes the path through the connection record and keeps its
  // name.
  auto name = NewAddressNetAddr(net::Addr::Named("udp", "example.com:53"));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->String(), "example.com:53");
  EXPECT_FALSE(NewAddressNetAddr(net::Addr::Named("udp", "no port")));
}

// 0xFF is the one value whose text depends on the version flag. Unknown values print in hex
// without padding, 0x7 rather than 0x07.
TEST(TuicAddress, CommandTypeTexts) {
  EXPECT_EQ(ErrCommandType(0x01, false).Text(), "error command type: Connect");
  EXPECT_EQ(ErrCommandType(0x07, false).Text(), "error command type: UnknowCommand: 0x7");
  EXPECT_EQ(CommandTypeText(0xFF, false), "UnknowCommand: 0xff");
  EXPECT_EQ(CommandTypeText(0xFF, true), "Response");
}

}  // namespace
}  // namespace zantor::transport::tuic::types
