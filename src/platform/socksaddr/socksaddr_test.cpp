/*
 * Checks the address serializers against exact bytes, through an in-memory stream that is both the
 * writer and the reader. Each accepted destination is written, compared with the expected bytes
 * and read back from the same buffer, while refused ones must leave the buffer empty. Further
 * tests pin the error text for broken input and the domain name rules.
 */
#include "platform/socksaddr/socksaddr.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zantor::platform::socksaddr {
namespace {

// Writes append to data and reads advance off through it, so what was written can be read back at
// once. The write count lets a test see whether an address went out in one piece.
struct Buf : runtime::Reader, runtime::Writer {
  std::string data;
  size_t off = 0;
  int writes = 0;
  runtime::IoResult Read(std::span<uint8_t> p) override {
    // Reports the end only when nothing is left; a shorter remainder is returned as a partial
    // read.
    if (off == data.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), data.size() - off);
    std::memcpy(p.data(), data.data() + off, n);
    off += n;
    return {n, {}};
  }
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    ++writes;
    data.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), {}};
  }
};

// Builds the string byte by byte so that zero bytes are kept; a plain literal would end at the
// first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Serializer, Variants) {
  auto v4 = Destination::FromAddrPort({net::IP::V4(1, 2, 3, 4), 80});
  // Written in the 16-byte form with family 4, not shortened to IPv4.
  auto mapped = Destination::FromAddrPort({*net::IP::Parse("::ffff:1.2.3.4"), 80});
  auto name = Destination::FromFqdn("example.com", 443);
  struct Case {
    const Serializer* s;
    Destination d;
    std::string want;  // empty: refused
  } cases[] = {
      {&VMessSerializer, v4, bytes({0, 0x50, 1, 1, 2, 3, 4})},
      {&DefaultSerializer, v4, bytes({1, 1, 2, 3, 4, 0, 0x50})},
      {&DefaultSerializer, mapped, bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 0x50})},
      {&DefaultSerializer, name, bytes({3, 11}) + "example.com" + bytes({1, 0xbb})},
      {&UoTPacketSerializer, v4, bytes({0, 1, 2, 3, 4, 0, 0x50})},
      {&UoTPacketSerializer, name, bytes({2, 11}) + "example.com" + bytes({1, 0xbb})},
      {&VMessSerializer, name, bytes({1, 0xbb, 2, 11}) + "example.com"},
      {&PacketAddrSerializer, name, ""},
      {&DefaultSerializer, Destination::FromFqdn("a b.com", 1), ""},
      {&DefaultSerializer, Destination::FromFqdn("", 1), ""},
  };
  for (const auto& c : cases) {
    Buf b;
    Error e = c.s->Write(b, c.d);
    if (c.want.empty()) {
      EXPECT_TRUE(runtime::Is(e, ErrUnsupportedAddress));
      EXPECT_TRUE(b.data.empty());
      continue;
    }
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(b.data, c.want);
    EXPECT_EQ(b.writes, 1);
    auto back = c.s->Read(b);
    ASSERT_TRUE(back) << back.error().Text();
    Destination want = c.d;
    want.ip = want.ip.Unmap();  // read back, a mapped address is IPv4
    EXPECT_EQ(*back, want);
  }
}

// The prefix shows which field was cut short. Input ending inside a field gives "unexpected EOF",
// while input ending before its first byte gives "EOF", as with the empty input of the port-first
// variant.
TEST(Serializer, ReadErrors) {
  struct Case {
    const Serializer* s;
    std::string in;
    const char* want;
  } cases[] = {
      {&DefaultSerializer, bytes({9}), "unknown address family: 9"},
      {&PacketAddrSerializer, bytes({3, 1, 'a', 0, 1}), "unknown address family: 3"},
      {&DefaultSerializer, bytes({1, 1, 2}), "read ipv4 address: unexpected EOF"},
      {&DefaultSerializer, bytes({4, 1}), "read ipv6 address: unexpected EOF"},
      {&DefaultSerializer, bytes({3, 5, 'a'}), "read fqdn: unexpected EOF"},
      {&DefaultSerializer, bytes({1, 1, 2, 3, 4, 0}), "read port: unexpected EOF"},
      {&VMessSerializer, bytes({}), "read port: EOF"},
  };
  for (const auto& c : cases) {
    Buf b;
    b.data = c.in;
    auto r = c.s->Read(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // A name that is an IP literal (bracketed or not) reads as that IP.
  Buf b;
  // The length 5 counts the brackets, and port 1 follows the name.
  b.data = bytes({3, 5}) + "[::1]" + bytes({0, 1});
  auto r = DefaultSerializer.Read(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ip.String(), "::1");
}

// The long inputs sit at the limits: a label of 63 bytes passes and one of 64 fails, and 254 bytes
// without a final dot are too long as a whole.
TEST(IsDomainName, Rules) {
  for (std::string ok : std::vector<std::string>{".", "a", "a.b", "a-b.c", "_srv.x", "x1.",
                                                 std::string(63, 'a') + ".b", "9a"}) {
    EXPECT_TRUE(IsDomainName(ok)) << ok;
  }
  for (std::string bad :
       std::vector<std::string>{"", "1.2.3.4", "-a.b", "a-.b", "a..b", "a b", "a-",
                                std::string(64, 'a') + ".b", std::string(254, 'a'), "a/b"}) {
    EXPECT_FALSE(IsDomainName(bad)) << bad;
  }
}

}  // namespace
}  // namespace zantor::platform::socksaddr
