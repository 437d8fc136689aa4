/*
 * Runs both resolutions through a table of addresses, with a resolver that gives a fixed answer
 * and records what it was asked. Each case checks the result text and the query, so a literal that
 * triggered a needless lookup would fail too. Empty answers and the resolver that refuses all
 * names are checked after the table.
 */
#include "protocol/mieru/apis/common/common.h"

#include <gtest/gtest.h>

namespace zantor::protocol::mieru::apis::common {
namespace {

// Returns answer whatever the family asked for, which is why the "tcp6" case expects an IPv4
// address: only the query is under test.
struct scriptedResolver final : DNSResolver {
  std::vector<net::IP> answer;
  std::vector<std::string> asked;
  Result<std::vector<net::IP>> LookupIP(const Context&, std::string_view network, std::string_view host) override {
    asked.push_back(std::string(network) + " " + std::string(host));
    return answer;
  }
};

TEST(MieruResolve, LooksUpNamesOfTheNetworksFamilyAndRefusesBadAddresses) {
  scriptedResolver r;
  r.answer = {net::IP::V4(10, 0, 0, 1), net::IP::V4(10, 0, 0, 2)};
  struct {
    bool udp;
    const char* network;
    const char* address;
    const char* want;  // the address, or "error: <text>"
    // The query as "network host"; empty means the resolver must not be called.
    const char* asked;
  } cases[] = {
      {true, "udp4", "example.com:53", "10.0.0.1:53", "ip4 example.com"},
      {true, "udp", "example.com:53", "10.0.0.1:53", "ip example.com"},
      {false, "tcp6", "example.com:443", "10.0.0.1:443", "ip6 example.com"},
      {false, "", "1.2.3.4:80", "1.2.3.4:80", ""},
      {false, "tcp", "[::1]:80", "[::1]:80", ""},
      {false, "tcp", "[fe80::1%eth0]:80", "[fe80::1%eth0]:80", ""},
      {false, "tcp", ":8080", ":8080", ""},
      {false, "tcp", "1.2.3.4:99999", "1.2.3.4:99999", ""},  // the range is not checked
      {false, "tcp", "example.com:http", "error: strconv.Atoi: parsing \"http\": invalid syntax", ""},
      {false, "tcp", "example.com", "error: address example.com: missing port in address", ""},
      {false, "udp", "1.2.3.4:80", "error: unknown network udp", ""},
      {true, "udp5", "1.2.3.4:80", "error: unknown network udp5", ""},
  };
  for (const auto& c : cases) {
    // The resolver is shared by all cases, so queries of the previous one must go before asked[0]
    // is read.
    r.asked.clear();
    auto got = c.udp ? ResolveUDPAddr(Context(), r, c.network, c.address)
                     : ResolveTCPAddr(Context(), r, c.network, c.address);
    std::string text = got ? got->String() : "error: " + got.error().Text();
    EXPECT_EQ(text, c.want) << c.address;
    EXPECT_EQ(r.asked.empty() ? "" : r.asked[0], c.asked) << c.address;
  }
  r.answer.clear();
  EXPECT_EQ(ResolveTCPAddr(Context(), r, "tcp", "example.com:1").error().Text(),
            "address example.com:1: IP address not found");
  NilDNSResolver nil;
  EXPECT_EQ(ResolveTCPAddr(Context(), nil, "tcp", "example.com:1").error().Text(),
            "look up IP address of example.com is not supported");
}

}  // namespace
}  // namespace zantor::protocol::mieru::apis::common
