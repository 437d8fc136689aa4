#include "adapter/outbound/trusttunnel.h"

#include <gtest/gtest.h>

#include "adapter/outbound/parse.h"
#include "component/resolver/resolver.h"
#include "platform/json/reader.h"

namespace zantor::adapter::outbound {
namespace {

Result<std::shared_ptr<TrustTunnel>> build(const std::string& json) {
  auto v = platform::json::ReadValue(json);
  if (!v) return v.error();
  auto a = ParseTrustTunnel(*v->AsMap(), BasicOption{});
  if (!a) return a.error();
  return std::dynamic_pointer_cast<TrustTunnel>(*a);
}

TEST(TrustTunnelAdapter, OptionsBecomeThePoolsSettings) {
  // IPv6 is off in the program, and such a server refused; on here to show
  // what the type does with the address.
  component::resolver::IPv6OnForTesting v6on;
  struct Case {
    std::string map;
    std::string err, server, sni;
  } cases[] = {
      {R"({"name":"t","server":"2001:db8::1","port":443})", "", "[2001:db8::1]:443", "2001:db8::1"},
      {R"({"name":"t","server":"example.com","port":8443,"sni":"front.example"})", "", "example.com:8443",
       "front.example"},
      {R"({"name":"t","server":"example.com","port":443,"quic":true})", "", "example.com:443", "example.com"},
      {R"({"name":"t","server":"example.com","port":443,"quic":true,"alpn":["h2"]})", "require alpn h3"},
      {R"({"name":"t","server":"example.com","port":443,"alpn":["http/1.1"]})", "require alpn h2"},
  };
  for (const auto& c : cases) {
    auto a = build(c.map);
    if (!c.err.empty()) {
      EXPECT_EQ(a.ok() ? "" : a.error().Text(), c.err) << c.map;
      continue;
    }
    ASSERT_TRUE(a) << c.map << ": " << a.error().Text();
    EXPECT_EQ((*a)->Addr(), c.server);
    EXPECT_EQ((*a)->ClientOptions().TLSConfig.Host, c.sni);
    EXPECT_TRUE((*a)->SupportUOT());
    auto& pool = (*a)->client();
    EXPECT_EQ(pool.MaxConnections(), 8);
    EXPECT_EQ(pool.MinStreams(), 5);
    (*a)->Close();
  }
  // A map without a required key is refused by the decoder.
  EXPECT_FALSE(build(R"({"name":"t","server":"example.com"})"));
}

}  // namespace
}  // namespace zantor::adapter::outbound
