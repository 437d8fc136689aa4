/*
 * Runs ParseNameServer over texts with their expected transport and address, then over texts it
 * must refuse, and ends with the list form.
 */
#include "dns/nameserver.h"

#include <gtest/gtest.h>

namespace zantor::dns {
namespace {

TEST(ParseNameServer, Forms) {
  struct Case {
    const char* text;
    const char* net;
    const char* addr;
  } cases[] = {
      {"1.1.1.1", "udp", "1.1.1.1:53"},
      {"10.0.0.1:5353", "udp", "10.0.0.1:5353"},
      {"fd00::1", "udp", "[fd00::1]:53"},
      {"[fd00::1]:54", "udp", "[fd00::1]:54"},
      {"udp://10.0.0.1", "udp", "10.0.0.1:53"},
      {"tcp://10.0.0.1:5353", "tcp", "10.0.0.1:5353"},
      {"tls://dns.example", "tls", "dns.example:853"},
      {"quic://dns.example:8853", "quic", "dns.example:8853"},
      {"https://dns.example", "https", "https://dns.example/dns-query"},
      {"https://10.0.0.1:8443/q", "https", "https://10.0.0.1:8443/q"},
  };
  for (const auto& c : cases) {
    auto s = ParseNameServer(c.text);
    // Stops the test on failure, because the lines below read the parsed value.
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().Text();
    EXPECT_EQ(s->Net, c.net) << c.text;
    EXPECT_EQ(s->Addr, c.addr) << c.text;
  }
  // Among these, 0 and 99999 are outside the port range, "x/y" leaves a slash in the host, and
  // ":1" has no host.
  for (const char* bad : {"", "ftp://x", "udp://", "10.0.0.1:0", "10.0.0.1:99999", "udp://a b", "1.1.1.1\n2.2.2.2",
                          "tls://x/y", "https://:1/"}) {
    EXPECT_FALSE(ParseNameServer(bad).ok()) << bad;
  }
  // The unknown scheme fails the whole list, although the first entry parses.
  EXPECT_FALSE(ParseNameServers({"1.1.1.1", "nope://x"}).ok());
  EXPECT_EQ(ParseNameServers({"1.1.1.1", "tcp://2.2.2.2"})->size(), 2u);
}

}  // namespace
}  // namespace zantor::dns
