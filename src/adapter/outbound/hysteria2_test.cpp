#include "adapter/outbound/hysteria2.h"

#include <gtest/gtest.h>

#include "adapter/outbound/parse.h"
#include "platform/json/reader.h"

namespace zantor::adapter::outbound {
namespace {

using namespace std::chrono_literals;

Result<std::shared_ptr<Hysteria2>> parseHy2(const std::string& fields) {
  auto v = platform::json::ReadValue(R"({"type":"hysteria2","name":"h")" + fields + "}");
  if (!v) return Error::New("bad json");
  auto a = ParseHysteria2(*v->AsMap(), BasicOption{});
  if (!a) return a.error();
  return std::dynamic_pointer_cast<Hysteria2>(*a);
}

const std::string kServer = R"(,"server":"192.0.2.1","port":443,"password":"p")";

TEST(Hysteria2Adapter, ConstructionRefusals) {
  struct Case {
    std::string fields;
    const char* want;  // empty: built
  } cases[] = {
      {kServer, ""},
      {kServer + R"(,"obfs":"salamander")", "missing obfs password"},
      {kServer + R"(,"obfs":"Salamander","obfs-password":"x")", "unknown obfs type: Salamander"},
      // The sizes are Gecko's alone.
      {kServer + R"(,"obfs":"salamander","obfs-password":"x","obfs-min-packet-size":5000)", ""},
      {kServer + R"(,"obfs":"gecko","obfs-password":"x","obfs-max-packet-size":3000)", "gecko: invalid packet size range"},
      {kServer + R"(,"obfs":"gecko","obfs-password":"x","obfs-min-packet-size":1300)", "gecko: invalid packet size range"},
      {kServer + R"(,"obfs":"gecko","obfs-password":"x","obfs-min-packet-size":-1)", "gecko: invalid packet size range"},
      {R"(,"server":"192.0.2.1","port":0)", "invalid port"},
      {R"(,"server":"192.0.2.1","ports":"*")", "invalid port"},
      {R"(,"server":"192.0.2.1","ports":"20000-20002,443")", ""},
      {R"(,"server":"192.0.2.1","ports":"x")", "invalid range: x"},
      {R"(,"server":"192.0.2.1","ports":"443","hop-interval":"a-b")", "invalid range: a-b"},
      // Without `ports` too; and up to the seconds the clock can count.
      {kServer + R"(,"hop-interval":"abc")", "invalid range: abc"},
      {R"(,"server":"192.0.2.1","ports":"443","hop-interval":"9223372036")", ""},
      {R"(,"server":"192.0.2.1","ports":"443","hop-interval":"10-9223372037")",
       "invalid hop interval: 10-9223372037"},
      // A message size that leaves no room, or needs more than 255
      // fragments for 4,096 bytes, is refused here.
      {kServer + R"(,"udp-mtu":100)", "udp-mtu 100 leaves no room"},
      {kServer + R"(,"udp-mtu":287)", "udp-mtu 287 leaves no room"},
      {kServer + R"(,"udp-mtu":288)", ""},
      {kServer + R"(,"realm-opts":{"enable":false,"server-url":"::bad"})", ""},
      {kServer + R"(,"realm-opts":{"enable":true,"server-url":"https://r.example"})", ""},
      {kServer + R"(,"realm-opts":{"enable":true})", "create control client: control server URL is required"},
      {R"(,"server":"192.0.2.1","ports":"443","realm-opts":{"enable":true,"server-url":"https://r.example"})",
       "realm and port hopping are mutually exclusive"},
      // A STUN server's port follows the rule of every server port, when
      // the map is built.
      {kServer + R"(,"realm-opts":{"enable":true,"server-url":"https://r.example","stun-servers":["stun.test","198.51.100.7:19302"]})",
       ""},
      {kServer + R"(,"realm-opts":{"enable":true,"server-url":"https://r.example","stun-servers":["stun.test:70000"]})",
       "resolve STUN port: 70000: value out of range"},
      {kServer + R"(,"realm-opts":{"enable":true,"server-url":"https://r.example","stun-servers":["stun.test:0"]})",
       "resolve STUN port: 0: value out of range"},
      {kServer + R"(,"realm-opts":{"enable":true,"server-url":"https://r.example","stun-servers":["stun.test:-1"]})",
       "resolve STUN port: -1: invalid syntax"},
  };
  for (const auto& c : cases) {
    auto a = parseHy2(c.fields);
    if (*c.want == '\0') {
      EXPECT_TRUE(a) << c.fields << ": " << a.error().Text();
      continue;
    }
    ASSERT_FALSE(a) << c.fields;
    EXPECT_NE(a.error().Text().find(c.want), std::string::npos) << c.fields << ": " << a.error().Text();
  }
}

TEST(Hysteria2Adapter, SettingsHandedToTheClient) {
  struct Case {
    std::string fields;
    std::vector<uint16_t> ports;
    runtime::Duration lo, hi;
  } cases[] = {
      {R"(,"ports":"20000-20002,443")", {20000, 20001, 20002, 443}, 30s, 30s},
      {R"(,"ports":"443","hop-interval":"2")", {443}, 5s, 5s},
      {R"(,"ports":"443","hop-interval":"10-60")", {443}, 10s, 60s},
      {R"(,"ports":"443","hop-interval":"60-10")", {443}, 10s, 60s},
      {R"(,"ports":"443/[445]","hop-interval":"7")", {443, 445}, 7s, 7s},
      {R"(,"port":443)", {}, 0s, 0s},
  };
  for (const auto& c : cases) {
    auto a = parseHy2(R"(,"server":"192.0.2.1")" + c.fields);
    ASSERT_TRUE(a) << c.fields << ": " << a.error().Text();
    const auto& o = (*a)->Client()->Options();
    EXPECT_EQ(o.serverPorts, c.ports) << c.fields;
    EXPECT_EQ(o.hopInterval, c.lo) << c.fields;
    EXPECT_EQ(o.hopIntervalMax, c.hi) << c.fields;
  }
  auto a = parseHy2(kServer + R"(,"up":"100","down":"10 MBps","alpn":["h3-x"])");
  ASSERT_TRUE(a);
  const auto& o = (*a)->Client()->Options();
  EXPECT_EQ(o.sendBPS, 12500000u);
  EXPECT_EQ(o.receiveBPS, 10000000u);
  EXPECT_EQ(o.udpMTU, 1197);
  // No sni: the server's IP text is the name; TLS 1.3 only.
  EXPECT_EQ(o.quicConfig.tls.serverName, "192.0.2.1");
  EXPECT_EQ(o.quicConfig.tls.minVersion, 0x0304);
  EXPECT_EQ(o.quicConfig.tls.nextProtos, std::vector<std::string>{"h3-x"});
  EXPECT_EQ(o.quicConfig.streamReceiveWindow, 8388608u);
  EXPECT_EQ(o.quicConfig.connectionReceiveWindow, 20971520u);
  EXPECT_TRUE(o.quicConfig.enableDatagrams);
  auto d = parseHy2(kServer);
  EXPECT_EQ((*d)->Client()->Options().quicConfig.tls.nextProtos, std::vector<std::string>{"h3"});
  EXPECT_EQ((*d)->Client()->Options().sendBPS, 0u);
}

TEST(Hysteria2Adapter, CloseRefusesEveryLaterDialWithoutDialling) {
  auto a = parseHy2(kServer);
  ASSERT_TRUE(a);
  // The constructor dials nothing.
  EXPECT_EQ((*a)->Client()->Connections(), 0u);
  EXPECT_FALSE((*a)->Close());
  EXPECT_FALSE((*a)->Close());
  constant::Metadata m;
  m.DstIP = platform::net::IP::V4(192, 0, 2, 9);
  m.DstPort = 80;
  auto c = (*a)->DialContext(runtime::Background(), m);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "proxy removed");
  m.NetWork = constant::NetWork::UDP;
  auto pc = (*a)->ListenPacketContext(runtime::Background(), m);
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Text(), "proxy removed");
  EXPECT_EQ((*a)->Client()->Connections(), 0u);
}

}  // namespace
}  // namespace zantor::adapter::outbound
