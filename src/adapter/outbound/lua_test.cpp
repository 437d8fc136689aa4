/*
 * Checks the Lua adapter entirely through its parser. Each case is a fragment of JSON fields that
 * buildLua wraps into a full map and hands to ParseLua, and the resulting error text is compared
 * in full, with an empty text standing for a successful build. A second part builds one adapter on
 * an IPv6 server, reads back its address, type and default runtime options, and then makes calls
 * that must fail on their arguments or for lack of support. No case expects a connection to
 * succeed.
 */
#include "adapter/outbound/lua.h"

#include <gtest/gtest.h>

#include "adapter/outbound/parse.h"
#include "component/resolver/resolver.h"
#include "platform/json/reader.h"

namespace zantor::adapter::outbound {
namespace {

// The fragment is spliced in after the comma that follows the name, so it must hold at least one
// field and neither start nor end with a comma. A JSON syntax error comes back through the same
// Result as a refusal by ParseLua.
Result<ProxyAdapterPtr> buildLua(const std::string& fields) {
  auto v = platform::json::ReadValue(R"({"type":"lua","name":"l",)" + fields + "}");
  if (!v) return v.error();
  return ParseLua(*v->AsMap(), BasicOption{});
}

TEST(Lua, RefusesUnknownFieldsBadAddressesAndUnsupportedSettings) {
  const std::string base = R"("server":"proxy.example.test","port":443,"password":"pw")";
  struct Case {
    std::string fields, err;  // empty err: built
  } cases[] = {
      {base, ""},
      // The key check comes before the decoder, which would take these.
      {base + R"(,"Password":"x")", "unsupported Lua field \"Password\""},
      {base + R"(,"lua_version":1)", "unsupported Lua field \"lua_version\""},
      // Refused while the map is decoded, as for every type.
      {R"("server":"[2001:db8::1]","port":443,"password":"pw")",
       "'server' is neither an IP address nor a host name: [2001:db8::1]"},
      {R"("server":"a b","port":443,"password":"pw")",
       "'server' is neither an IP address nor a host name: a b"},
      {R"("server":"","port":443,"password":"pw")", "'server' is empty"},
      {R"("server":"s","port":0,"password":"pw")", "'port' is not a port from 1 to 65535: 0"},
      {R"("server":"s","port":65536,"password":"pw")", "'port' is not a port from 1 to 65535: 65536"},
      {R"("server":"s","port":1,"password":"pw")", ""},
      {R"("server":"s","port":"65535","password":"pw")", ""},
      {base + R"(,"udp":true,"script":"other.lua")", "Lua lightsword-backend.lua only supports TCP; udp must be false"},
      {base + R"(,"skip-cert-verify":true)", "Lua TLS certificate verification cannot be disabled"},
      {base + R"(,"plugin":"none")", ""},
      {base + R"(,"plugin":"obfs")", "Lua plugin \"obfs\" is unsupported"},
      {base + R"(,"script":"other.lua","lua-version":2)",
       "unsupported Lua script \"other.lua\": version 1 only accepts bundled lightsword-backend.lua"},
      {base + R"(,"lua-version":2)", "unsupported Lua backend version 2"},
      {base + R"(,"cipher":"rc4")", "unsupported Lua cipher \"rc4\""},
      {R"("server":"s","port":443)", "Lua password must contain 1 to 128 bytes"},
      {base + R"(,"tls":true,"servername":"front.example.test","cipher":"aes-128-ofb","tfo":true,"dialer-proxy":"")", ""},
  };
  // The whole message is compared, so rewording an error in the adapter or in the shared decoder
  // breaks a case here. The fragment is printed on failure because the cases have no names.
  for (const auto& c : cases) {
    auto a = buildLua(c.fields);
    EXPECT_EQ(a ? "" : a.error().Text(), c.err) << c.fields;
  }

  // IPv6 is off in the program, and such a server refused; on here to show
  // what the type does with the address.
  component::resolver::IPv6OnForTesting v6on;
  auto v6 = buildLua(R"("server":"2001:db8::1","port":443,"password":"pw")");
  ASSERT_TRUE(v6);
  // The address is given bare in the map and must come back in brackets, so that the port stays
  // separable from the colons of the address.
  EXPECT_EQ((*v6)->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ((*v6)->Type(), constant::AdapterType::Lua);
  EXPECT_FALSE((*v6)->SupportUDP());
  // The map named neither cipher nor script, so these two values are the defaults.
  const auto& rt = std::static_pointer_cast<Lua>(*v6)->runtimeOptions();
  EXPECT_EQ(rt.Method, "aes-256-cfb");
  EXPECT_EQ(rt.Script, "lightsword-backend.lua");

  Metadata m;
  m.DstPort = 80;
  m.Host = "example.test";
  // The metadata has both host and port here, so the refusal is about packet connections as such
  // and not about a bad destination.
  EXPECT_TRUE(runtime::Is((*v6)->ListenPacketContext(runtime::Background(), m).error(), ErrNoSupport));
  // The first entry has no destination at all, the second a host but no port set. Both must be
  // refused with the same text.
  for (Metadata bad : {Metadata{}, [] {
                         Metadata x;
                         x.Host = "example.test";
                         return x;
                       }()}) {
    auto c = (*v6)->DialContext(runtime::Background(), bad);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "invalid Lua destination metadata");
  }
}

}  // namespace
}  // namespace zantor::adapter::outbound
