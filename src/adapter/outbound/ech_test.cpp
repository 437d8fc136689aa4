#include "adapter/outbound/ech.h"

#include <gtest/gtest.h>

#include "component/resolver/resolver.h"

namespace zantor::adapter::outbound {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::json::Map;
namespace resolver = component::resolver;

TEST(ECHOptions, DecodesUnderProxyAndObfsKeys) {
  for (const auto* settings : {&common::structure::ProxySettings(), &common::structure::ObfsSettings()}) {
    SCOPED_TRACE(settings->Tag);
    ECHOptions o;
    Map m{{"enable", true}, {"config", "AQID"}, {"query-server-name", "q.example"}};
    ASSERT_FALSE(common::structure::NewDecoder(*settings).Decode(m, &o));
    EXPECT_TRUE(o.Enable);
    EXPECT_EQ(o.Config, "AQID");
    EXPECT_EQ(o.QueryServerName, "q.example");
    ECHOptions empty;
    ASSERT_FALSE(common::structure::NewDecoder(*settings).Decode(Map{}, &empty));  // every key may be absent
    EXPECT_FALSE(empty.Enable);
  }
}

TEST(ECHOptions, DisabledGivesNoneAndTheConfigMustBeBase64) {
  ECHOptions off{.Enable = false, .Config = "AQID", .QueryServerName = ""};
  auto none = off.Parse();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);  // a config without enable gives no ECH at all

  ECHOptions bad{.Enable = true, .Config = "AQ*D", .QueryServerName = ""};
  auto err = bad.Parse();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(),
            "base64 decode ech config string failed: illegal base64 data at input byte 2");

  ECHOptions fixed{.Enable = true, .Config = "AQID", .QueryServerName = "ignored.example"};
  auto cfg = fixed.Parse();
  ASSERT_TRUE(cfg);
  ASSERT_NE(*cfg, nullptr);
  auto list = (*cfg)->GetEncryptedClientHelloConfigList(runtime::Background(), "server.example");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (Bytes{1, 2, 3}));
}

class RecordingResolver : public resolver::Resolver {
 public:
  std::vector<std::string> asked;
  void ClearCache() override {}
  runtime::Result<Bytes> ExchangeContext(const runtime::Context&, std::span<const uint8_t>) override {
    return runtime::Error::New("unused");
  }
  bool Invalid() const override { return true; }
  runtime::Result<std::vector<resolver::IP>> LookupIP(const runtime::Context&, const std::string&) override {
    return runtime::Error::New("unused");
  }
  runtime::Result<std::vector<resolver::IP>> LookupIPv4(const runtime::Context&,
                                                        const std::string&) override {
    return runtime::Error::New("unused");
  }
  runtime::Result<std::vector<resolver::IP>> LookupIPv6(const runtime::Context&,
                                                        const std::string&) override {
    return runtime::Error::New("unused");
  }
  void ResetConnection() override {}
  runtime::Result<Bytes> ResolveECH(const runtime::Context&, const std::string& host) override {
    asked.push_back(host);
    return Bytes{7};
  }
};

// Without a fixed list the proxy-server resolver is asked at each
// handshake, under query-server-name when it is set.
TEST(ECHOptions, LooksUpAtHandshakeTime) {
  auto saved = resolver::ProxyServerHostResolver();
  auto r = std::make_shared<RecordingResolver>();
  resolver::SetProxyServerHostResolver(r);
  ECHOptions byServer{.Enable = true, .Config = "", .QueryServerName = ""};
  ECHOptions byQuery{.Enable = true, .Config = "", .QueryServerName = "q.example"};
  auto a = byServer.Parse();
  auto b = byQuery.Parse();
  EXPECT_TRUE(r->asked.empty());  // nothing is looked up while parsing
  ASSERT_TRUE(a && b && *a && *b);
  platform::utls::Config u;
  u.serverName = "server.example";
  EXPECT_FALSE(component::ech::ClientHandleUTLS(*a, runtime::Background(), u));
  EXPECT_FALSE(component::ech::ClientHandleUTLS(*b, runtime::Background(), u));
  EXPECT_EQ(r->asked, (std::vector<std::string>{"server.example", "q.example"}));
  EXPECT_EQ(u.encryptedClientHelloConfigList, Bytes{7});

  // An address has no HTTPS record: nothing is asked for one, and the
  // handshake fails as without a list. A query-server-name still names
  // what is asked, and is skipped itself when it is an address.
  ECHOptions byQueryIP{.Enable = true, .Config = "", .QueryServerName = "192.0.2.1"};
  auto c = byQueryIP.Parse();
  ASSERT_TRUE(c && *c);
  r->asked.clear();
  platform::utls::Config ip;
  ip.serverName = "127.0.0.1";
  Error err = component::ech::ClientHandleUTLS(*a, runtime::Background(), ip);
  EXPECT_EQ(err.Text(),
            "resolve ECH config error: no ECH configuration can be looked up for the address 127.0.0.1");
  EXPECT_TRUE(ip.encryptedClientHelloConfigList.empty());
  EXPECT_TRUE(component::ech::ClientHandleUTLS(*c, runtime::Background(), u));
  EXPECT_FALSE(component::ech::ClientHandleUTLS(*b, runtime::Background(), ip));
  EXPECT_EQ(r->asked, (std::vector<std::string>{"q.example"}));
  resolver::SetProxyServerHostResolver(saved);
}

TEST(DecodeStdBase64, NeedsPaddingAndTheStandardAlphabet) {
  struct Case {
    const char* in;
    std::optional<Bytes> want;
  } cases[] = {
      {"", Bytes{}},
      {"AQID", Bytes{1, 2, 3}},
      {"AQI=", Bytes{1, 2}},
      {"AQ==", Bytes{1}},
      {"AQ\r\nID", Bytes{1, 2, 3}},
      {"+/8=", Bytes{0xfb, 0xff}},
      {"AQ", std::nullopt},        // padding is required
      {"A===", std::nullopt},      // one symbol cannot make a byte
      {"AQ=D", std::nullopt},      // "x=" must be followed by "="
      {"AQ=", std::nullopt},       // the input ends inside the padding
      {"AQ==AQID", std::nullopt},  // nothing after the padding
      {"-_8=", std::nullopt},      // the URL alphabet is another encoding
      {"AQI D", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeStdBase64(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

}  // namespace
}  // namespace zantor::adapter::outbound
