/*
 * Checks how the Shadowsocks adapter is built from JSON, without dialling a server. A table of map
 * fragments goes through the same parser as a real configuration, and each result is compared with
 * the expected error text or with success. The end of the test covers an empty password on an IPv6
 * server and the properties reported by an adapter with UDP over TCP.
 */
#include "adapter/outbound/shadowsocks.h"

#include <gtest/gtest.h>

#include "adapter/outbound/parse.h"
#include "component/resolver/resolver.h"
#include "platform/json/reader.h"

namespace zantor::adapter::outbound {
namespace {

// The fixed text is left open before its closing brace, so extra must start with a comma and hold
// complete members. For example, ,"cipher":"none" completes a valid map.
Result<ProxyAdapterPtr> parse(const std::string& extra) {
  std::string text =
      R"({"type":"ss","name":"s","server":"127.0.0.1","port":8388,"password":"pw")" + extra + "}";
  auto v = platform::json::ReadValue(text);
  EXPECT_TRUE(v.ok()) << text;
  return ParseShadowSocks(*v->AsMap(), BasicOption{});
}

// Pins the exact error texts, so rewording a message in the adapter or in a transport's option
// check breaks a case here. An empty err means the map must be accepted.
TEST(ShadowSocksAdapter, RefusesUnknownCiphersAndBadPluginSettings) {
  struct Case {
    std::string extra, err;
  } cases[] = {
      {R"(,"cipher":"aes-128-gcm")", ""},
      {R"(,"cipher":"rc4-md5","plugin":"Obfs")", ""},         // other case: no plug-in
      {R"(,"cipher":"rc4-md5","plugin":"simple-obfs")", ""},  // not a plug-in name
      {R"(,"cipher":"AES-128-GCM")",
       "ss 127.0.0.1:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {R"(,"cipher":"aegis-256")", ""},
      {R"(,"cipher":"ascon128a")", ""},
      {R"(,"cipher":"aes-128-gcm","plugin":"obfs","plugin-opts":{"mode":"tls"})", ""},
      {R"(,"cipher":"aes-128-gcm","plugin":"obfs","plugin-opts":{"mode":"http","host":"a.test"})", ""},
      {R"(,"cipher":"aes-128-gcm","plugin":"obfs","plugin-opts":{"mode":"websocket"})",
       "ss 127.0.0.1:8388 obfs mode error: websocket"},
      {R"(,"cipher":"aes-128-gcm","plugin":"obfs")",
       "ss 127.0.0.1:8388 initialize obfs error: '' has unset fields: mode"},
      {R"(,"cipher":"aes-128-gcm","plugin":"obfs","plugin-opts":{"mode":"tls","host":[1]})",
       "PREFIX:ss 127.0.0.1:8388 initialize obfs error: "},
      {R"(,"cipher":"aes-128-gcm","plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","tls":true,"host":"a.test"})",
       ""},
      // No name to check the certificate against.
      {R"(,"cipher":"aes-128-gcm","plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","tls":true})",
       "ss 127.0.0.1:8388 initialize v2ray-plugin error: the plug-in's TLS needs a host"},
      {R"(,"cipher":"aes-128-gcm","plugin":"v2ray-plugin","plugin-opts":{"mode":"quic"})",
       "ss 127.0.0.1:8388 obfs mode error: quic"},
      {R"(,"cipher":"aes-128-gcm","plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","mux":"x"})",
       "PREFIX:ss 127.0.0.1:8388 initialize v2ray-plugin error: "},
      {R"(,"cipher":"aes-128-gcm","plugin":"shadow-tls","plugin-opts":{"host":"a.test","password":"p"})", ""},
      {R"(,"cipher":"aes-128-gcm","plugin":"shadow-tls","plugin-opts":{"host":"a.test","version":4})",
       "ss 127.0.0.1:8388 initialize shadow-tls-plugin error: unknown protocol version: 4"},
      {R"(,"cipher":"aes-128-gcm","plugin":"restls","plugin-opts":{"host":"a.test","password":"p","version-hint":"tls12"})",
       ""},
      {R"(,"cipher":"aes-128-gcm","plugin":"restls","client-fingerprint":"ios","plugin-opts":{"host":"a.test","password":"p","version-hint":"TLS13","restls-script":"100?5<1"})",
       ""},
      {R"(,"cipher":"aes-128-gcm","plugin":"restls","plugin-opts":{"host":"a.test","password":"p","version-hint":"tls1.3"})",
       "ss 127.0.0.1:8388 initialize restls-plugin error: invalid version hint: should be either tls12 or "
       "tls13"},
      {R"(,"cipher":"aes-128-gcm","plugin":"restls","plugin-opts":{"host":"a.test","password":"p","version-hint":"tls13","restls-script":"1,2y"})",
       "ss 127.0.0.1:8388 initialize restls-plugin error: invalid script 2y, [121]"},
      {R"(,"cipher":"aes-128-gcm","plugin":"restls","plugin-opts":{"host":"a.test","password":"p"})",
       "PREFIX:ss 127.0.0.1:8388 initialize restls-plugin error: "},
      {R"(,"cipher":"aes-128-gcm","plugin":"kcptun")", ""},
      {R"(,"cipher":"aes-128-gcm","plugin":"kcptun","plugin-opts":{"conn":65536})",
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: kcptun: conn 65536 out of range 1-65535"},
      {R"(,"cipher":"aes-128-gcm","plugin":"kcptun","plugin-opts":{"keepalive":-1})",
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: kcptun: keepalive -1 must not be negative"},
      {R"(,"cipher":"aes-128-gcm","udp-over-tcp-version":3)",
       "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
      {R"(,"cipher":"aes-128-gcm","udp-over-tcp-version":-1)",
       "ss 127.0.0.1:8388 unknown udp over tcp protocol version: -1"},
  };
  // Each case is parsed afresh, and its fragment is printed when acceptance or refusal goes the
  // wrong way, since the loop alone would not show which case failed.
  for (const auto& c : cases) {
    auto a = parse(c.extra);
    if (c.err.empty()) {
      EXPECT_TRUE(a.ok()) << c.extra << ": " << (a.ok() ? "" : a.error().Text());
    } else {
      // ASSERT and not EXPECT, because the comparisons below read the error, which an accepted map
      // does not have.
      ASSERT_FALSE(a.ok()) << c.extra;
      // The marker is seven characters long, so substr(7) leaves the text the error has to start
      // with. It serves the cases where only the adapter's part of the message is pinned and the
      // detail after it is left open.
      if (c.err.starts_with("PREFIX:"))
        EXPECT_TRUE(a.error().Text().starts_with(c.err.substr(7))) << a.error().Text();
      else
        EXPECT_EQ(a.error().Text(), c.err);
    }
  }
  // An empty password: the registry's error, wrapped and still testable.
  // IPv6 is off in the program, and such a server refused; on here to show
  // what the type does with the address.
  component::resolver::IPv6OnForTesting v6on;
  // Written out in full because parse fixes the server and password. The cipher is a known one, so
  // the password is the only thing left to refuse.
  auto v = platform::json::ReadValue(
      R"({"name":"s","server":"::1","port":1,"password":"","cipher":"aes-128-gcm"})");
  auto a = ParseShadowSocks(*v->AsMap(), BasicOption{});
  ASSERT_FALSE(a.ok());
  // The brackets show that the address was joined as host and port: "::1" and 1 give "[::1]:1".
  EXPECT_EQ(a.error().Text(), "ss [::1]:1 cipher: aes-128-gcm initialize error: missing password");
  // The message is wrapped with the address and cipher, yet the original error must still be found
  // inside it, so that callers need not compare texts.
  EXPECT_TRUE(runtime::Is(a.error(), protocol::shadowsocks::ErrMissingPassword));

  // No version is given, so this also shows that an absent one is accepted when UDP over TCP is
  // on. The cipher "none" passes with the password that parse supplies.
  auto u = parse(R"(,"cipher":"none","udp":true,"udp-over-tcp":true)");
  ASSERT_TRUE(u.ok());
  // SupportUOT follows the udp-over-tcp key and SupportUDP the udp key, so the map sets both.
  EXPECT_TRUE((*u)->SupportUOT());
  EXPECT_TRUE((*u)->SupportUDP());
  EXPECT_EQ((*u)->Type(), constant::AdapterType::Shadowsocks);
}

}  // namespace
}  // namespace zantor::adapter::outbound
