/*
 * Checks how address texts are parsed, classified and printed. The inputs are fixed texts, so no
 * socket is opened. IP and AddrPort accept literals alone, while SplitHostPort cuts the text
 * without asking whether the host is an address.
 */
#include "platform/net/addr.h"

#include <gtest/gtest.h>

namespace zantor::platform::net {
namespace {

TEST(AddrPort, ParseTakesOnlyIPLiteralsAndPortsInRange) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"}, {"[::1]:443", "[::1]:443"},  {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
      {"0.0.0.0:0", "0.0.0.0:0"},   {"1.2.3.4:65536", nullptr},  {"1.2.3.4:-1", nullptr},
      {"1.2.3.4:", nullptr},        {"1.2.3.4", nullptr},        {"::1:80", nullptr},
      {"[1.2.3.4]:80", nullptr},    {"example.com:80", nullptr}, {"1.2.3.4:80x", nullptr},
      {"[::1]x:80", nullptr},
  };
  for (const auto& c : cases) {
    auto ap = AddrPort::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(ap.has_value()) << c.in;
    } else {
      ASSERT_TRUE(ap.has_value()) << c.in;
      EXPECT_EQ(ap->String(), c.out);
    }
  }
}

TEST(IP, Properties) {
  EXPECT_TRUE(IP::Parse("127.8.0.1")->IsLoopback());
  EXPECT_TRUE(IP::Parse("::1")->IsLoopback());
  EXPECT_TRUE(IP::Parse("::ffff:127.0.0.1")->IsLoopback());
  EXPECT_FALSE(IP::Parse("10.0.0.1")->IsLoopback());
  EXPECT_TRUE(IP::Parse("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(IP::Parse("::")->IsUnspecified());
  EXPECT_EQ(IP::Parse("::ffff:1.2.3.4")->Unmap(), IP::V4(1, 2, 3, 4));
  EXPECT_FALSE(IP::Parse("1.2.3").has_value());
  EXPECT_FALSE(IP::Parse("fe80::1%eth0").has_value());
  EXPECT_FALSE(IP::Parse("").has_value());
}

// Splitting drops the brackets and joining restores them; an empty host is accepted.
TEST(SplitHostPort, Forms) {
  EXPECT_EQ(SplitHostPort("a.b:80")->first, "a.b");
  EXPECT_EQ(SplitHostPort("[::1]:80")->first, "::1");
  EXPECT_EQ(SplitHostPort(":80")->first, "");
  EXPECT_FALSE(SplitHostPort("a.b"));
  EXPECT_FALSE(SplitHostPort("::1:80"));
  EXPECT_FALSE(SplitHostPort("[::1:80"));
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a.b", "80"), "a.b:80");
}

}  // namespace
}  // namespace zantor::platform::net
