#include "adapter/outbound/mieru.h"

#include <gtest/gtest.h>

namespace zantor::adapter::outbound {
namespace {

MieruOption goodMieru() {
  MieruOption o;
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = 8964;
  o.Transport = "TCP";
  o.UserName = "u";
  o.Password = "p";
  return o;
}

TEST(MieruOptionCheck, Table) {
  struct Case {
    const char* name;
    std::function<void(MieruOption&)> edit;
    const char* want;
  } cases[] = {
      {"good", [](MieruOption&) {}, ""},
      {"mtu 1279", [](MieruOption& o) { o.MTU = 1279; }, "mtu must be between 1280 and 1500"},
      {"mtu 1500", [](MieruOption& o) { o.MTU = 1500; }, ""},
      {"mtu 1501", [](MieruOption& o) { o.MTU = 1501; }, "mtu must be between 1280 and 1500"},
      {"no name", [](MieruOption& o) { o.Name.clear(); }, "name is empty"},
      {"no port", [](MieruOption& o) { o.Port = 0; }, "either port or port-range must be set"},
      {"both", [](MieruOption& o) { o.PortRange = "1-2"; }, "port and port-range cannot be set at the same time"},
      {"range one port", [](MieruOption& o) { o.Port = 0; o.PortRange = "2000-2000"; }, ""},
      {"range plus", [](MieruOption& o) { o.Port = 0; o.PortRange = "+2000-2001"; }, ""},
      {"range reversed", [](MieruOption& o) { o.Port = 0; o.PortRange = "2000-1000"; },
       "begin port must be less than or equal to end port"},
      {"range three", [](MieruOption& o) { o.Port = 0; o.PortRange = "1-2-3"; }, "invalid port-range format"},
      {"range bare", [](MieruOption& o) { o.Port = 0; o.PortRange = "2000"; }, "invalid port-range format"},
      {"range space", [](MieruOption& o) { o.Port = 0; o.PortRange = "1 -2"; }, "invalid port-range format"},
      {"range zero", [](MieruOption& o) { o.Port = 0; o.PortRange = "0-2"; }, "begin port must be between 1 and 65535"},
      {"lower tcp", [](MieruOption& o) { o.Transport = "tcp"; }, "transport must be TCP or UDP"},
      {"no password", [](MieruOption& o) { o.Password.clear(); }, "password is empty"},
      {"bad level", [](MieruOption& o) { o.Multiplexing = "HIGH"; }, "invalid multiplexing level: HIGH"},
      {"bad mode", [](MieruOption& o) { o.HandshakeMode = "x"; }, "invalid handshake mode: x"},
      {"pattern not base64", [](MieruOption& o) { o.TrafficPattern = "!!"; },
       "failed to decode traffic pattern \"!!\": decode base64 string failed: "},
      // minLen 8 > maxLen 4: 22 04 18 08 20 04.
      {"pattern invalid", [](MieruOption& o) { o.TrafficPattern = "IgQYCCAE"; },
       "invalid traffic pattern \"IgQYCCAE\": NoncePattern minLen 8 is greater than maxLen 4"},
  };
  for (const auto& c : cases) {
    MieruOption o = goodMieru();
    c.edit(o);
    Error e = validateMieruOption(o);
    if (!*c.want) {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e.Text().rfind(c.want, 0), 0u) << c.name << ": " << e.Text();
    }
  }
}

TEST(MieruAdapter, ConfigAndAddress) {
  MieruOption o = goodMieru();
  o.Server = "::1";
  o.Port = 0;
  o.PortRange = "3000-3005";
  o.Multiplexing = "MULTIPLEXING_DEFAULT";
  auto cfg = buildMieruClientConfig(o);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const auto& p = *(*cfg)->Profile;
  EXPECT_EQ(p.servers[0].ipAddress, "::1");
  EXPECT_EQ(p.servers[0].portBindings[0].portRange, "3000-3005");
  EXPECT_FALSE(p.mtu);
  EXPECT_FALSE(p.handshakeMode);
  ASSERT_TRUE(p.multiplexing);  // stored explicitly
  EXPECT_TRUE((*cfg)->DNSConfig && (*cfg)->DNSConfig->BypassDialerDNS);
  auto a = NewMieru(o);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ((*a)->Addr(), "[::1]:3000");
  EXPECT_FALSE((*a)->Close());  // never started: nothing to do

  o.Server = "mieru.example";
  cfg = buildMieruClientConfig(o);
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->Profile->servers[0].domainName, "mieru.example");
}

}  // namespace
}  // namespace zantor::adapter::outbound
