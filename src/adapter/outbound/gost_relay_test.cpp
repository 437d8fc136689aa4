/*
 * Tests the gost relay adapter from its configuration text down to the bytes on a socket, and the
 * option checks of the gost plugin of shadowsocks. The adapter tests build through buildGostRelay,
 * so decoding and construction are both exercised as they are for a real map. The dial tests talk
 * to a ScriptedPeer on the loopback address, which plays the relay server with fixed requests and
 * answers.
 */
#include "adapter/outbound/gost_relay.h"

#include <gtest/gtest.h>

#include "adapter/outbound/shadowsocks.h"
#include "component/resolver/resolver.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/scripted_peer.h"

namespace zantor::adapter::outbound {
namespace {

namespace net = platform::net;
namespace nettest = platform::net::nettest;

// Decodes and constructs as ParseGostRelay does, but returns the concrete type and passes on the
// first error from either step. The fields text must start with a comma, as it is pasted behind
// the name.
Result<std::shared_ptr<GostRelay>> buildGostRelay(const std::string& fields) {
  auto v = platform::json::ReadValue(R"({"type":"gost-relay","name":"g")" + fields + "}");
  if (!v) return v.error();
  GostRelayOption o;
  if (Error e = DecodeOption(*v->AsMap(), BasicOption{}, &o)) return e;
  return NewGostRelay(o);
}

TEST(GostRelay, ServerAndPortChecks) {
  // A port outside 1 to 65535 and a server that is no host are refused
  // while the map is decoded, as for every type; settings every dial would
  // fail on are refused by the constructor.
  struct Case {
    std::string fields;
    std::string err;  // empty: any
  } cases[] = {
      {R"(,"server":"relay.test","port":0)", "'port' is not a port from 1 to 65535: 0"},
      {R"(,"server":"relay.test","port":70000)", "'port' is not a port from 1 to 65535: 70000"},
      {R"(,"server":"","port":8443)", "'server' is empty"},
      {R"(,"server":"relay.test","port":8443,"tls":true,"fingerprint":"chrome")",
       "`fingerprint` is used for TLS certificate pinning. "
       "If you need to specify the browser fingerprint, use `client-fingerprint`"},
      {R"(,"server":"relay.test","port":8443,"tls":true,"certificate":"missing.pem","private-key":"missing.key")",
       ""},
      {R"(,"server":"relay.test","port":8443,"username":"u","password":")" + std::string(256, 'x') + R"(")",
       "gost relay username or password too long"},
  };
  // A case with an empty err only has to fail; its text comes from loading the files and is not
  // pinned down.
  for (const auto& c : cases) {
    auto a = buildGostRelay(c.fields);
    ASSERT_FALSE(a.ok()) << c.fields;
    if (!c.err.empty()) EXPECT_EQ(a.error().Text(), c.err) << c.fields;
  }
  // 255 characters is the longest password accepted; the 256 in the last case above is one too
  // many.
  EXPECT_TRUE(
      buildGostRelay(R"(,"server":"relay.test","port":8443,"password":")" + std::string(255, 'x') + R"(")"));
  // IPv6 is off in the program, and such a server refused; on here to show
  // what the type does with the address.
  component::resolver::IPv6OnForTesting v6on;
  auto a = buildGostRelay(R"(,"server":"2001:db8::1","port":8443,"mux":true,"dialer-proxy":"other")");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  // JoinHostPort puts brackets around an IPv6 literal, so its colons cannot be confused with the
  // one before the port.
  EXPECT_EQ((*a)->Addr(), "[2001:db8::1]:8443");
  EXPECT_EQ((*a)->Type(), constant::AdapterType::GostRelay);
  auto info = (*a)->ProxyInfo();
  EXPECT_TRUE(info.SMUX);
  EXPECT_FALSE(info.XUDP);
  EXPECT_EQ(info.DialerProxy, "other");
  EXPECT_FALSE((*a)->SupportUDP());
  // Port 1 is the lowest allowed, and the udp key alone decides what SupportUDP reports.
  EXPECT_TRUE((*buildGostRelay(R"(,"server":"relay.test","port":1,"udp":true)"))->SupportUDP());
}

// Turns pairs of hex digits into bytes, so "0181" gives two bytes, 0x01 and 0x81. A last odd digit
// is dropped, and a non-hex pair makes stoi throw.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Covers the Unmap call in ListenPacketContext: the metadata holds an IPv4-mapped IPv6 address,
// and the peer accepts only the exact request written in its script.
TEST(GostRelay, MappedUdpDestinationGoesAsIPv4) {
  log::SetOutput(nullptr);
  nettest::ScriptedPeer peer({{nettest::Expect(unhex("0181000f" "02000701c00002010035" "0400020001")),
                               nettest::Send(unhex("01000000")), nettest::Hang()}});
  // The port is known only once the peer listens, so it is appended last and buildGostRelay closes
  // the object behind it.
  auto a = buildGostRelay(R"(,"server":"127.0.0.1","udp":true,"port":)" + std::to_string(peer.Addr().port));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.DstIP = *net::IP::Parse("::ffff:192.0.2.1");
  m.DstPort = 53;
  auto pc = (*a)->ListenPacketContext(runtime::Background(), m);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  (*pc)->Close();
}

// A refusal by the relay must reach the caller with the adapter's name in front.
TEST(GostRelay, DialFailuresNameTheAdapter) {
  log::SetOutput(nullptr);
  nettest::ScriptedPeer peer({{nettest::ReadUntil(unhex("0400020000")), nettest::Send(unhex("01030000"))}});
  auto a = buildGostRelay(R"(,"server":"127.0.0.1","port":)" + std::to_string(peer.Addr().port));
  ASSERT_TRUE(a.ok());
  Metadata m;
  // Only the host is set, no address, so the test also shows that the name travels to the relay
  // unresolved.
  m.Host = "example.test";
  m.DstPort = 443;
  auto c = (*a)->DialContext(runtime::Background(), m);
  ASSERT_FALSE(c.ok());
  // The leading "g" is the name buildGostRelay gives the adapter; DialContext adds it with
  // "connect error", and the rest is the relay client's own text.
  EXPECT_EQ(c.error().Text(), "g connect error: gost relay connect failed with status 0x03 (forbidden)");
  // Waits for the script to end before looking at what the peer received.
  EXPECT_TRUE(peer.WaitFinished(1));
  EXPECT_NE(peer.Received(0).find("example.test"), std::string::npos);
}

TEST(GostPlugin, OptionChecks) {
  struct Case {
    std::string opts;
    std::string want;  // empty: built
  } cases[] = {
      {R"({"mode":"websocket","host":"h","path":"/p","mux":true})", ""},
      {R"({"mode":"websocket","tls":true,"host":"h","headers":{"host":"other"}})", ""},
      {R"({"mode":"quic"})", "ss 127.0.0.1:8388 obfs mode error: quic"},
      {R"({"mode":"websocket","tls":true,"fingerprint":"chrome"})",
       "ss 127.0.0.1:8388 initialize gost-plugin error: `fingerprint` is used for TLS certificate pinning. If you "
       "need to specify the browser fingerprint, use `client-fingerprint`"},
      // Without TLS the TLS keys are not read.
      {R"({"mode":"websocket","fingerprint":"chrome"})", ""},
  };
  // The options differ only in the plugin part, so a failure comes from the plugin settings.
  // Decoding must succeed in each case, which leaves the error to NewShadowSocks.
  for (const auto& c : cases) {
    auto v = platform::json::ReadValue(
        R"({"type":"ss","name":"s","server":"127.0.0.1","port":8388,"cipher":"aes-128-gcm","password":"p",)"
        R"("plugin":"gost-plugin","plugin-opts":)" +
        c.opts + "}");
    ASSERT_TRUE(v.ok());
    ShadowSocksOption o;
    ASSERT_FALSE(DecodeOption(*v->AsMap(), BasicOption{}, &o));
    auto a = NewShadowSocks(o);
    EXPECT_EQ(a.ok() ? "" : a.error().Text(), c.want) << c.opts;
  }
}

}  // namespace
}  // namespace zantor::adapter::outbound
