/*
 * Checks the SOCKS5 client byte by byte against a scripted peer, without sockets. The handshake
 * tests queue all server replies in advance, run the client, then compare both its result and the
 * exact bytes it wrote. The remaining tests feed the address and datagram functions directly, with
 * accepted inputs next to ones just over a limit or cut short.
 */
#include "transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zantor::transport::socks5 {
namespace {

using Bytes = std::vector<uint8_t>;

// A scripted peer: reads come from a fixed reply, writes are recorded.
struct Script : runtime::Reader, runtime::Writer {
  Bytes in;
  size_t off = 0;
  Bytes out;
  runtime::IoResult Read(std::span<uint8_t> p) override {
    // Running out of script acts as a closed connection: ReadFull reports "EOF" if it got nothing
    // and "unexpected EOF" if it got only part.
    if (off == in.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), in.size() - off);
    std::copy_n(in.begin() + off, n, p.begin());
    off += n;
    return {n, {}};
  }
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    out.insert(out.end(), p.begin(), p.end());
    return {p.size(), {}};
  }
};

// Joins message parts, so the expectations can be written one protocol field at a time.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes str(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(ClientHandshake, ConnectByNameWithoutCredentials) {
  Script s;
  Bytes bound{1, 10, 0, 0, 1, 0x1f, 0x90};
  s.in = cat({{5, 0}, {5, 0, 0}, bound});
  std::string name = "0123456789abcdef";
  auto addr = ParseAddr(name + ":443");
  ASSERT_TRUE(addr);
  auto r = ClientHandshake(s, *addr, CmdConnect, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, bound);
  // The greeting offers only method 0. In the request, 3 marks a name, 16 is its length and 1,
  // 0xbb is port 443.
  EXPECT_EQ(s.out, cat({{5, 1, 0}, {5, 1, 0, 3, 16}, str(name), {1, 0xbb}}));
}

TEST(ClientHandshake, UserPasswordThenBoundName) {
  Script s;
  Bytes bound = cat({{3, 4}, str("host"), {0, 80}});
  // In order: method 2 chosen, login accepted, request granted, then the bound address. Its length
  // depends on the name, so ReadAddr must take the length byte first.
  s.in = cat({{5, 2}, {1, 0}, {5, 0, 0}, bound});
  SocksCredentials c{"user", "pw"};
  auto r =
      ClientHandshake(s, AddrFromStdAddrPort({platform::net::IP::V4(0, 0, 0, 0), 0}), CmdUDPAssociate, &c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, bound);
  EXPECT_EQ(s.out, cat({{5, 1, 2}, {1, 4}, str("user"), {2}, str("pw"), {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}}));
}

// Each reply runs only as far as the client should get. In the unknown type case the server
// reports success, and code 8 comes from ReadAddr meeting type 2.
TEST(ClientHandshake, Failures) {
  SocksCredentials c{"u", "p"};
  struct Case {
    const char* name;
    Bytes reply;
    bool creds;
    std::string want;
  } cases[] = {
      {"bad version", {4, 0}, false, "SOCKS version error"},
      {"auth asked without credentials", {5, 2}, false, "auth failed"},
      {"no acceptable method", {5, 0xff}, true, "SOCKS need auth"},
      {"password rejected", {5, 2, 1, 1}, true, "rejected username/password"},
      {"connection refused", {5, 0, 5, 5, 0}, false, "SOCKS error: 5"},
      {"unknown bound type", {5, 0, 5, 0, 0, 2, 0, 0}, false, "SOCKS error: 8"},
      {"closed mid-greeting", {5}, false, "unexpected EOF"},
      {"closed before reply", {5, 0}, false, "EOF"},
      {"closed inside the bound address", {5, 0, 5, 0, 0, 1, 127, 0}, false, "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    Script s;
    s.in = tc.reply;
    auto r = ClientHandshake(s, *ParseAddr("1.2.3.4:80"), CmdConnect, tc.creds ? &c : nullptr);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().Text(), tc.want) << tc.name;
  }
  Script s;
  s.in = {5, 0, 5, 7, 0};
  auto r = ClientHandshake(s, *ParseAddr("1.2.3.4:80"), CmdConnect, nullptr);
  ASSERT_FALSE(r);
  // The code must be recoverable from the error's detail, not just from its text.
  auto* re = runtime::As<ReplyError>(r.error());
  ASSERT_TRUE(re);
  EXPECT_EQ(re->code, 7);
}

TEST(ClientHandshake, OverlongCredentialsRefusedBeforeAnyWrite) {
  for (auto c :
       {SocksCredentials{std::string(256, 'u'), "p"}, SocksCredentials{"u", std::string(300, 'p')}}) {
    Script s;
    // This peer would accept the login, so a refusal can only come from the length check. The
    // empty output shows that not even the greeting was sent.
    s.in = {5, 2, 1, 0};
    auto r = ClientHandshake(s, *ParseAddr("1.2.3.4:80"), CmdConnect, &c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(runtime::Is(r.error(), ErrCredentialTooLong));
    EXPECT_TRUE(s.out.empty());
  }
  // 255 bytes still fit the length byte.
  SocksCredentials c{std::string(255, 'u'), std::string(255, 'p')};
  Script s;
  s.in = {5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(ClientHandshake(s, *ParseAddr("1.2.3.4:80"), CmdConnect, &c));
  // Three greeting bytes and the login's leading 1 come first, which puts the user name length at
  // index 4.
  EXPECT_EQ(s.out[4], 255);
}

TEST(Addr, Forms) {
  EXPECT_EQ(*ParseAddr("[::ffff:10.0.0.1]:53"), (Bytes{1, 10, 0, 0, 1, 0, 53}));
  // The same mapped address as above stays IPv6 here, because this function does not unmap.
  EXPECT_EQ(AddrFromStdAddrPort({*platform::net::IP::Parse("::ffff:10.0.0.1"), 53})[0], AtypIPv6);
  EXPECT_EQ(ParseAddr("[2001:db8::1]:443")->size(), 19u);
  EXPECT_EQ(*ParseAddr("a b:1"), cat({{3, 3}, str("a b"), {0, 1}}));  // names go unchecked
  EXPECT_FALSE(ParseAddr("host:65536"));
  EXPECT_FALSE(ParseAddr("host:-1"));
  EXPECT_FALSE(ParseAddr("host"));
  EXPECT_FALSE(ParseAddr(std::string(256, 'a') + ":1"));
  EXPECT_TRUE(ParseAddr(std::string(255, 'a') + ":1"));
  // A default endpoint still encodes to a full IPv6 address with port 0.
  EXPECT_EQ(AddrFromStdAddrPort({}), cat({{4}, Bytes(16, 0), {0, 0}}));

  auto udp = ParseAddrToSocksAddr(platform::net::Addr::Udp({platform::net::IP::V4(9, 8, 7, 6), 5353}));
  // Port 5353 is 0x14e9, high byte first.
  EXPECT_EQ(*udp, (Bytes{1, 9, 8, 7, 6, 0x14, 0xe9}));
  EXPECT_EQ(UDPAddr(*udp)->String(), "9.8.7.6:5353");
  EXPECT_FALSE(ParseAddrToSocksAddr(std::nullopt));
  EXPECT_FALSE(UDPAddr(*ParseAddr("name:1")));

  // One byte short of the 7 that IPv4 needs. The next two have a name cut off after 2 of its 5
  // bytes, and an unknown type.
  EXPECT_FALSE(SplitAddr(Bytes{1, 1, 2, 3, 4, 0}));
  EXPECT_FALSE(SplitAddr(Bytes{3, 5, 'a', 'b'}));
  EXPECT_FALSE(SplitAddr(Bytes{2, 0, 0}));
  // The length is 1 + 4 = 5, so the trailing 99 is left out.
  EXPECT_EQ(SplitAddr(Bytes{3, 1, 'a', 0, 80, 99})->size(), 5u);
}

TEST(ReadAddr, ShortBufferAndUnknownType) {
  Script s;
  s.in = {1, 1, 2, 3, 4, 0, 80};
  uint8_t small[10];
  // The queued address needs only 7 bytes, yet a 10-byte buffer is refused, since the requirement
  // is MaxAddrLen whatever the type.
  EXPECT_TRUE(runtime::Is(ReadAddr(s, small).error(), runtime::ErrShortBuffer));
  s.in = {9};
  s.off = 0;
  uint8_t buf[MaxAddrLen];
  EXPECT_EQ(ReadAddr(s, buf).error().Text(), "SOCKS error: 8");
}

TEST(UDPPacket, RoundTripAndErrors) {
  auto addr = ParseAddr("1.2.3.4:53");
  Bytes payload = str("0123456789");
  auto pkt = EncodeUDPPacket(addr, payload);
  ASSERT_TRUE(pkt);
  // 3 header bytes, 7 for the IPv4 address and 10 of payload.
  EXPECT_EQ(pkt->size(), 20u);
  auto d = DecodeUDPPacket(*pkt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->addr, *addr);
  EXPECT_EQ(Bytes(d->payload.begin(), d->payload.end()), payload);

  EXPECT_EQ(EncodeUDPPacket(std::nullopt, payload).error().Text(), "address is invalid");
  // Each input passes the checks before the one it targets. The last has a clean header but only 6
  // of the 7 address bytes.
  struct Case {
    Bytes in;
    const char* want;
  } cases[] = {
      {{0, 0, 0, 1}, "insufficient length of packet"},
      {{0, 1, 0, 1, 0}, "reserved fields should be zero"},
      {{0, 0, 1, 1, 1, 2, 3, 4, 0, 53}, "discarding fragmented payload"},
      {{0, 0, 0, 1, 1, 2, 3, 4, 0}, "failed to read UDP header"},
  };
  for (const auto& tc : cases) EXPECT_EQ(DecodeUDPPacket(tc.in).error().Text(), tc.want);
}

}  // namespace
}  // namespace zantor::transport::socks5
