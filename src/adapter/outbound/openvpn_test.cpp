/*
 * Checks how an OpenVPN adapter is built from a JSON map and how it behaves once closed, with no
 * server involved. Each case goes through ParseOpenVPN, so decoding, the config's own checks and
 * the adapter's checks run in their real order. Building dials nothing, which is why a
 * documentation address can serve as the server.
 */
#include "adapter/outbound/openvpn.h"

#include <gtest/gtest.h>

#include "adapter/outbound/parse.h"
#include "platform/json/reader.h"

namespace zantor::adapter::outbound {
namespace {

// The extra text is pasted in before the closing brace, so it must be empty or begin with a comma.
Result<ProxyAdapterPtr> parseOvpn(const std::string& extra) {
  // In the raw strings \n stays two characters; the JSON reader turns it into the line breaks of
  // the PEM block.
  std::string json = R"({"name":"vpn","type":"openvpn","server":"192.0.2.1","port":1194,)"
                     R"("ca":"-----BEGIN CERTIFICATE-----\nMAo=\n-----END CERTIFICATE-----\n")" +
                     extra + "}";
  auto v = platform::json::ReadValue(json);
  if (!v) return v.error();
  return ParseOpenVPN(*v->AsMap(), BasicOption{});
}

TEST(OpenVPNAdapter, RefusesMTUOutOfRangeUnknownProtoAndNoCredentials) {
  struct Case {
    std::string extra;
    // A lone "?" asks only for a failure, whatever its text. The MTU cases carry a username
    // because the config is prepared, credentials included, before the MTU is checked.
    std::string err;  // empty: built
  } cases[] = {
      {R"(,"username":"u","password":"p")", ""},
      {R"(,"username":"u","proto":"tcp","comp-lzo":"yes","mtu":1400,"ping":10,"ping-restart":60)", ""},
      {R"(,"username":"u","mtu":575)", "openvpn mtu 575 out of range: must be 576 to 65535"},
      {R"(,"username":"u","mtu":65536)", "openvpn mtu 65536 out of range: must be 576 to 65535"},
      {R"(,"username":"u","mtu":-1)", "openvpn mtu -1 out of range: must be 576 to 65535"},
      {R"(,"username":"u","proto":"udp6")", "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
      {"", "openvpn requires either cert+key or username (auth-user-pass)"},
      {R"(,"username":"u","remote-dns-resolve":true,"dns":["not a server://"]})", "?"},
  };
  for (const auto& c : cases) {
    auto a = parseOvpn(c.extra);
    if (c.err.empty()) {
      ASSERT_TRUE(a) << c.extra << ": " << a.error().Text();
      EXPECT_EQ((*a)->Addr(), "192.0.2.1:1194");
      EXPECT_TRUE((*a)->SupportUDP());
      EXPECT_EQ((*a)->Type(), constant::AdapterType::OpenVPN);
    } else if (c.err == "?") {
      EXPECT_FALSE(a) << c.extra;
    } else {
      ASSERT_FALSE(a) << c.extra;
      EXPECT_EQ(a.error().Text(), c.err);
    }
  }
}

// A closed adapter refuses every later dial with the cancelled-context
// error, without dialling.
TEST(OpenVPNAdapter, ClosedAdapterRefusesDials) {
  auto a = parseOvpn(R"(,"username":"u")");
  ASSERT_TRUE(a);
  (*a)->Close();
  constant::Metadata m;
  m.Host = "example.com";
  m.DstPort = 80;
  auto c = (*a)->DialContext(runtime::Background(), m);
  ASSERT_FALSE(c);
  // Close cancelled the run context, so run() fails either while taking the lock or at its check
  // right after it; both give this kind, though the caller's own context is live.
  EXPECT_TRUE(c.error().HasKind(runtime::ErrorKind::Canceled)) << c.error().Text();
  // The counter rises in handshake() just before the exchange begins, so zero shows that none was
  // tried.
  EXPECT_EQ(std::dynamic_pointer_cast<OpenVPN>(*a)->SessionsStarted(), 0u);
}

}  // namespace
}  // namespace zantor::adapter::outbound
