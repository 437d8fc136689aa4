#include "adapter/parser.h"
#include "adapter/outbound/singmux.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/scripted_peer.h"

namespace zantor::adapter {
namespace {

namespace json = platform::json;

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetOutput(nullptr); }
};

constexpr const char* kPinIsAPreset =
    "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
    "`client-fingerprint`";

TEST_F(ParserTest, Errors) {
  struct Case {
    json::Value map;
    const char* err;
  } cases[] = {
      {json::MakeMap({{"type", "Direct"}, {"name", "a"}}), "unsupport proxy type: Direct"},
      {json::MakeMap({{"type", 5}}), "missing type"},
      {json::MakeMap({}), "missing type"},
      {json::MakeMap({{"type", "direct"}}), "'' has unset fields: name"},
      {json::MakeMap({{"type", "tailscale"}, {"name", "a"}}), "proxy type tailscale is not available in this build"},
      {json::MakeMap({{"type", "direct"},
                      {"name", "a"},
                      {"smux", json::MakeMap({{"enabled", true}, {"protocol", "quic"}})}}),
       "unknown protocol: quic"},
      {json::MakeMap({{"type", "direct"}, {"name", "a"}, {"smux", json::MakeMap({{"max-streams", "x"}})}}),
       nullptr},
      // The TLS keys reach each type's TLS set-up through its squashed record.
      {json::MakeMap({{"type", "http"},
                      {"name", "h"},
                      {"server", "a"},
                      {"port", 1},
                      {"tls", true},
                      {"fingerprint", "chrome"}}),
       kPinIsAPreset},
      {json::MakeMap({{"type", "socks5"},
                      {"name", "s"},
                      {"server", "a"},
                      {"port", 1},
                      {"tls", true},
                      {"fingerprint", "chrome"}}),
       kPinIsAPreset},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(*c.map.AsMap());
    ASSERT_FALSE(p.ok());
    if (c.err) {
      EXPECT_EQ(p.error().Text(), c.err);  // nullptr: the decoder's own text
    }
  }
}

// An enabled multiplexer takes the adapter's place and reports itself;
// only-tcp leaves UDP (and its answer) to the inner adapter.
TEST_F(ParserTest, SmuxWrapsTheAdapter) {
  for (bool onlyTcp : {false, true}) {
    auto p = ParseProxy(
        *json::MakeMap({{"type", "http"},
                        {"name", "m"},
                        {"server", "127.0.0.1"},
                        {"port", 1},
                        {"smux", json::MakeMap({{"Enabled", true},
                                                {"protocol", "smux"},
                                                {"only-tcp", onlyTcp},
                                                {"brutal-opts", json::MakeMap({{"down", "100"}})}})}})
             .AsMap());
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto wrapper = std::dynamic_pointer_cast<outbound::AutoCloseProxyAdapter>((*p)->Adapter());
    ASSERT_TRUE(wrapper);
    auto mux = std::dynamic_pointer_cast<outbound::SingMux>(wrapper->Inner());
    ASSERT_TRUE(mux);
    EXPECT_TRUE((*p)->ProxyInfo().SMUX);
    EXPECT_EQ((*p)->Name(), "m");
    EXPECT_EQ((*p)->Type(), constant::AdapterType::Http);
    EXPECT_EQ((*p)->SupportUDP(), !onlyTcp);  // an HTTP proxy has no UDP of its own
    EXPECT_FALSE((*p)->Close());
  }
}

// Adapters with a server of their own come out of construction with their
// dialer and report the dialer proxy; the others have neither.
TEST_F(ParserTest, AdaptersAreBuiltWithTheirDialer) {
  struct Case {
    const char* type;
    bool server;
  } cases[] = {{"http", true}, {"socks5", true}, {"direct", false}, {"dns", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto p = ParseProxy(
        *json::MakeMap(
             {{"type", c.type}, {"name", "a"}, {"server", "127.0.0.1"}, {"port", 1}, {"dialer-proxy", "up"}})
             .AsMap());
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto wrapper = std::dynamic_pointer_cast<outbound::AutoCloseProxyAdapter>((*p)->Adapter());
    ASSERT_TRUE(wrapper);
    auto base = std::dynamic_pointer_cast<outbound::Base>(wrapper->Inner());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->dialer() != nullptr, c.server);
    EXPECT_EQ((*p)->ProxyInfo().DialerProxy, c.server ? "up" : "");
  }
}

TEST_F(ParserTest, DirectAndItsJSON) {
  for (const json::Value& smux : {json::Value(true), json::MakeMap({{"enabled", false}})}) {
    auto p = ParseProxy(*json::MakeMap({{"type", "direct"}, {"name", "d"}, {"smux", smux}}).AsMap());
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ((*p)->Name(), "d");
    EXPECT_EQ((*p)->Type(), constant::AdapterType::Direct);
    auto j = json::ReadValue(*(*p)->MarshalJSON());
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(*j->Find("type"), json::Value("Direct"));
    EXPECT_TRUE(j->Find("id")->IsText());
    EXPECT_EQ(*j->Find("alive"), json::Value(true));
    EXPECT_EQ(*j->Find("history"), json::Value(json::List{}));
    EXPECT_EQ(*j->Find("extra"), json::Value(json::Map{}));
    EXPECT_FALSE((*p)->Close());
  }
}

TEST_F(ParserTest, RejectCarriesNothing) {
  auto p = ParseProxy(*json::MakeMap({{"type", "reject"}, {"name", "r"}}).AsMap());
  ASSERT_TRUE(p.ok());
  constant::Metadata m;
  m.SetRemoteAddress("example.com:80");
  auto c = (*p)->DialContext(runtime::Background(), m);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Chains().String(), "r");
  uint8_t b[4];
  EXPECT_TRUE(Is((*c)->Read(b).err, runtime::ErrEOF));
  EXPECT_TRUE(Is((*c)->Write(runtime::AsBytes("x")).err, runtime::ErrEOF));

  constant::Metadata u;
  u.NetWork = constant::NetWork::UDP;
  u.Host = "example.com";
  auto pc = (*p)->ListenPacketContext(runtime::Background(), u);
  ASSERT_TRUE(pc.ok());
  EXPECT_EQ(u.DstIP, platform::net::IP::V4(0, 0, 0, 0));
  EXPECT_EQ((*pc)->WriteTo(runtime::AsBytes("abc"), platform::net::Addr{}).n, 3u);
  auto second = (*p)->ListenPacketContext(runtime::Background(), u);
  EXPECT_NE((*pc)->LocalAddr().String(), (*second)->LocalAddr().String());
}

// Stream and packet connections alike keep the adapter alive after the
// proxy record is gone; it goes with the last of them.
TEST_F(ParserTest, ConnectionsKeepTheAdapterAlive) {
  for (bool packet : {false, true}) {
    SCOPED_TRACE(packet ? "packet" : "stream");
    std::weak_ptr<constant::ProxyAdapter> weak;
    std::shared_ptr<void> conn;
    {
      auto p = ParseProxy(*json::MakeMap({{"type", "reject"}, {"name", "r"}}).AsMap());
      ASSERT_TRUE(p.ok());
      weak = (*p)->Adapter();
      constant::Metadata m;
      m.SetRemoteAddress("1.2.3.4:80");
      if (packet) {
        m.NetWork = constant::NetWork::UDP;
        conn = *(*p)->ListenPacketContext(runtime::Background(), m);
      } else {
        conn = *(*p)->DialContext(runtime::Background(), m);
      }
      ASSERT_TRUE(conn);
    }
    EXPECT_FALSE(weak.expired());
    conn.reset();
    EXPECT_TRUE(weak.expired());
  }
}

// A packet connection's local address is its own (the adapter's name and
// the connection's id), with the socket's address carried beside it.
TEST_F(ParserTest, PacketLocalAddressKeepsTheSocketAddress) {
  auto p = ParseProxy(*json::MakeMap({{"type", "direct"}, {"name", "d"}}).AsMap());
  ASSERT_TRUE(p.ok());
  constant::Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.SetRemoteAddress("127.0.0.1:53");
  auto pc = (*p)->ListenPacketContext(runtime::Background(), m);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  platform::net::Addr local = (*pc)->LocalAddr();
  EXPECT_EQ(local.network, "d");
  EXPECT_FALSE(local.IsIP());
  EXPECT_EQ(local.String().size(), 36u) << local.String();  // a UUID
  EXPECT_NE(local.addrPort.port, 0);
  (*pc)->Close();
}

TEST_F(ParserTest, DirectDialsTheDestination) {
  namespace nettest = platform::net::nettest;
  nettest::ScriptedPeer destination(std::vector<nettest::PeerScript>{{nettest::Expect("hi")}});
  auto p = ParseProxy(*json::MakeMap({{"type", "direct"}, {"name", "d"}}).AsMap());
  ASSERT_TRUE(p.ok());
  constant::Metadata m;
  m.SetRemoteAddress(destination.Addr().String());
  auto c = (*p)->DialContext(runtime::Background(), m);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(runtime::AsBytes("hi")).err);
  ASSERT_TRUE(destination.WaitFinished(1));
  EXPECT_EQ(destination.Received(0), "hi");
  EXPECT_EQ((*c)->Chains().String(), "d");
  EXPECT_EQ((*c)->RemoteDestination(), "127.0.0.1");
}

}  // namespace
}  // namespace zantor::adapter
