#include "adapter/outbound/hysteria.h"

#include <gtest/gtest.h>

#include "adapter/outbound/parse.h"
#include "platform/json/reader.h"

namespace zantor::adapter::outbound {
namespace {

using namespace std::chrono_literals;

Result<std::shared_ptr<Hysteria>> parseHy1(const std::string& fields) {
  auto v = platform::json::ReadValue(R"({"type":"hysteria","name":"h","server":"192.0.2.1","port":443)" + fields + "}");
  if (!v) return Error::New("bad json");
  auto a = ParseHysteria(*v->AsMap(), BasicOption{});
  if (!a) return a.error();
  return std::dynamic_pointer_cast<Hysteria>(*a);
}

TEST(HysteriaAdapter, RatesAndRefusals) {
  struct Case {
    std::string fields;
    uint64_t send, recv;
    const char* err;  // nullptr: built
  } cases[] = {
      {R"(,"up":"100","down":"200")", 12500000, 25000000, nullptr},
      {R"(,"up":"10 Mbps","down":"1 MBps")", 1250000, 1000000, nullptr},
      {R"(,"up":"nonsense","up-speed":50,"down":"1","down-speed":8)", 0, 0, "invaild upload speed: nonsense"},
      {R"(,"up":"1","up-speed":50,"down":"1","down-speed":8)", 6250000, 1000000, nullptr},
      {R"(,"down":"1","up-speed":50)", 0, 0, "invaild upload speed: "},
      {R"(,"up":"1")", 0, 0, "invaild download speed: "},
      {R"(,"up":"1","down":"1","auth":"!!")", 0, 0, "illegal base64 data"},
      {R"(,"up":"1","down":"1","protocol":"faketcp")", 0, 0, "faketcp is not supported on this platform"},
      {R"(,"up":"1","down":"1","protocol":"udp","obfs-protocol":"tcp")", 0, 0, "unsupported protocol: tcp"},
  };
  for (const auto& c : cases) {
    auto a = parseHy1(c.fields);
    if (c.err) {
      ASSERT_FALSE(a) << c.fields;
      EXPECT_NE(a.error().Text().find(c.err), std::string::npos) << c.fields << ": " << a.error().Text();
      continue;
    }
    ASSERT_TRUE(a) << c.fields << ": " << a.error().Text();
    EXPECT_EQ((*a)->Client()->Options().sendBPS, c.send) << c.fields;
    EXPECT_EQ((*a)->Client()->Options().recvBPS, c.recv) << c.fields;
  }
}

TEST(HysteriaAdapter, SettingsHandedToTheClient) {
  auto a = parseHy1(R"(,"up":"1","down":"1","auth":"AAEC","auth-str":"text","protocol":"udp",)"
                    R"("obfs-protocol":"wechat-video","recv-window-conn":4194304,"fast-open":true)");
  ASSERT_TRUE(a) << a.error().Text();
  const auto& o = (*a)->Client()->Options();
  EXPECT_EQ(o.auth, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(o.protocol, "wechat-video");
  EXPECT_EQ(o.quicConfig.tls.nextProtos, std::vector<std::string>{"hysteria"});
  EXPECT_EQ(o.hopInterval, 10s);
  EXPECT_EQ(o.quicConfig.streamReceiveWindow, 4194304u);
  EXPECT_EQ(o.quicConfig.connectionReceiveWindow, 67108864u);
  EXPECT_EQ(o.quicConfig.keepAlive, 10s);
  EXPECT_TRUE(o.fastOpen);
  EXPECT_EQ(o.serverAddr, "192.0.2.1:443");
  EXPECT_FALSE(o.obfuscator);
  EXPECT_TRUE((*a)->ProxyInfo().TFO);
  EXPECT_TRUE((*a)->SupportUDP());

  auto b = parseHy1(R"(,"up":"1","down":"1","auth-str":"text","alpn":["h3"],"hop-interval":3,"obfs":"k",)"
                    R"("ports":"1-3","recv-window":1000000)");
  ASSERT_TRUE(b) << b.error().Text();
  const auto& p = (*b)->Client()->Options();
  EXPECT_EQ(p.auth, (std::vector<uint8_t>{'t', 'e', 'x', 't'}));
  EXPECT_EQ(p.protocol, "udp");
  EXPECT_EQ(p.quicConfig.tls.nextProtos, std::vector<std::string>{"h3"});
  EXPECT_EQ(p.hopInterval, 3s);
  EXPECT_EQ(p.serverPorts, "1-3");
  EXPECT_TRUE(p.obfuscator);
  EXPECT_EQ(p.quicConfig.streamReceiveWindow, 15728640u);
  EXPECT_EQ(p.quicConfig.connectionReceiveWindow, 1000000u);
  // A congestion controller for each granted rate.
  EXPECT_TRUE(p.congestionFactory(1000));
}

}  // namespace
}  // namespace zantor::adapter::outbound
