#include "adapter/outbound/anytls.h"

#include <gtest/gtest.h>

#include "adapter/outbound/parse.h"
#include "component/resolver/resolver.h"
#include "log/log.h"
#include "platform/json/reader.h"

namespace zantor::adapter::outbound {
namespace {

Result<std::shared_ptr<AnyTLS>> buildAnyTLS(const std::string& extra, const std::string& server = "proxy.example.test") {
  auto v = platform::json::ReadValue(R"({"type":"anytls","name":"a","server":")" + server +
                                     R"(","port":443,"password":"pw")" + extra + "}");
  if (!v) return v.error();
  AnyTLSOption o;
  if (Error e = DecodeOption(*v->AsMap(), BasicOption{}, &o)) return e;
  return NewAnyTLS(o);
}

TEST(AnyTLS, BuildsOverTCPOrXHTTPOnly) {
  log::SetOutput(nullptr);
  struct Case {
    const char* name;
    std::string extra;
    std::string err;  // empty: built
    std::string host = "proxy.example.test";
  } cases[] = {
      {"absent network", "", ""},
      {"capital TCP", R"(,"network":"TCP")", ""},
      {"xhttp", R"(,"network":"xhttp","xhttp-opts":{"path":"/t"})", ""},
      {"ws", R"(,"network":"ws")", "anytls only supports tcp and xhttp networks"},
      {"download-settings", R"(,"network":"xhttp","xhttp-opts":{"download-settings":{}})",
       "anytls xhttp download-settings is not supported"},
      {"bad xhttp mode", R"(,"network":"xhttp","xhttp-opts":{"mode":"odd"})", "xhttp mode odd is not implemented yet"},
      {"sni", R"(,"sni":"front.example.test")", "", "front.example.test"},
      {"bad reality key", R"(,"reality-opts":{"public-key":"abc"})", "invalid REALITY public key"},
  };
  for (const auto& c : cases) {
    auto a = buildAnyTLS(c.extra);
    if (!c.err.empty()) {
      ASSERT_FALSE(a) << c.name;
      EXPECT_EQ(a.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(a) << c.name << ": " << a.error().Text();
    EXPECT_EQ((*a)->TLSSettings().Host, c.host) << c.name;
    EXPECT_EQ(bool((*a)->XHTTPClient()), c.extra.find("xhttp") != std::string::npos) << c.name;
    EXPECT_TRUE((*a)->SupportUOT());
    EXPECT_EQ((*a)->Type(), constant::AdapterType::AnyTLS);
    (*a)->Close();
  }
  // IPv6 is off in the program, and such a server refused; on here to show
  // what the type does with the address.
  component::resolver::IPv6OnForTesting v6on;
  auto v6 = buildAnyTLS("", "2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[2001:db8::1]:443");
  EXPECT_FALSE(AnyTLSDestination("[2001:db8::1]", 443).IsFqdn());
  EXPECT_TRUE(AnyTLSDestination("example.test", 443).IsFqdn());
}

// Reality, ECH and a preset reach the TLS layer as given.
TEST(AnyTLS, TLSSettingsReachTheLayer) {
  auto a = buildAnyTLS(
      R"(,"client-fingerprint":"chrome","alpn":["h2"],"fingerprint":"","reality-opts":{"public-key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA","short-id":"01"})");
  ASSERT_TRUE(a) << a.error().Text();
  const auto& t = (*a)->TLSSettings();
  EXPECT_EQ(t.ClientFingerprint, "chrome");
  EXPECT_EQ(t.NextProtos, std::vector<std::string>{"h2"});
  EXPECT_TRUE(t.Reality);
  EXPECT_FALSE(t.ECH);
  (*a)->Close();
}

// A destination the address form cannot carry fails before any stream
// stays open (nothing is dialled: the pool's dial fails first here, so a
// local dialer that refuses proves no session is left).
TEST(AnyTLS, PlaceholderDestinationFails) {
  auto a = buildAnyTLS("", "127.0.0.1");
  ASSERT_TRUE(a);
  constant::Metadata m;
  m.NetWork = constant::NetWork::TCP;
  auto c = (*a)->DialContext(runtime::Background(), m);
  EXPECT_FALSE(c);
  EXPECT_EQ((*a)->client().Sessions().IdleCount(), 0u);
  (*a)->Close();
}

}  // namespace
}  // namespace zantor::adapter::outbound
