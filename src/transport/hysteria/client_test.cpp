/*
 * Checks which socket layer the client builds for each protocol setting, and which settings and
 * dials it refuses, without a QUIC handshake. LayerProbe takes the place of the QUIC dial: it
 * opens the layer, keeps it for inspection and fails with "probe", which DialTCP passes back.
 * CountingDialer supplies loopback sockets beneath it and counts how many were asked for.
 */
#include "transport/hysteria/client.h"

#include <gtest/gtest.h>

#include "platform/net/udp.h"
#include "transport/hysteria/obfs/hop.h"

namespace zantor::transport::hysteria {
namespace {

// Opens real local sockets and counts them.
struct CountingDialer final : PacketDialer {
  int opened = 0;
  Result<net::PacketConnPtr> ListenPacket(const Context&, std::string_view, std::string_view,
                                          const net::AddrPort&) override {
    ++opened;
    auto u = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!u) return u.error();
    return net::PacketConnPtr(*u);
  }
};

// A QUIC dial that stops at the socket layer: it opens the layer the way
// the transport would and hands it back in the error's place.
struct LayerProbe {
  net::PacketConnPtr layer;
  std::string address;
  // The returned function writes into this probe, so the probe must outlive any dial made with it.
  QuicDialFunc Dial() {
    return [this](const Context& ctx, std::string_view address, std::shared_ptr<PacketDialer> pd,
                  platform::quic::Config) -> Result<DialQuicResult> {
      this->address = std::string(address);
      // The remote address is fixed, so the name in serverAddr is never resolved.
      auto l = pd->ListenPacket(ctx, "udp", "", *net::AddrPort::Parse("127.0.0.1:4000"));
      if (!l) return l.error();
      layer = *l;
      return Error::New("probe");
    };
  }
};

// Each dial stops at the probe's error before any session exists, so there is no second attempt
// and one socket is expected per case. The "wechat-video" row also sets ports "1-9" to show that
// this protocol wins over hopping, and the hopping row shows that three ports still open just one
// socket at first.
TEST(HysteriaClient, SocketLayerFollowsTheProtocol) {
  struct Case {
    const char* name;
    std::string protocol, ports;
    bool obfs;
    std::function<bool(net::PacketConn*)> isLayer;
    int sockets;
  } cases[] = {
      {"plain", "", "", false, [](net::PacketConn* p) { return dynamic_cast<net::UdpConn*>(p) != nullptr; }, 1},
      {"udp with obfs", "udp", "", true,
       [](net::PacketConn* p) { return dynamic_cast<obfs::ObfsUDPConn*>(p) != nullptr; }, 1},
      {"wechat-video", "wechat-video", "1-9", false,
       [](net::PacketConn* p) { return dynamic_cast<obfs::ObfsWeChatUDPConn*>(p) != nullptr; }, 1},
      {"hopping", "udp", "4000-4002", true,
       [](net::PacketConn* p) { return dynamic_cast<obfs::ObfsUDPHopClientPacketConn*>(p) != nullptr; }, 1},
  };
  for (const auto& c : cases) {
    LayerProbe probe;
    ClientOptions o;
    o.quicDialer = probe.Dial();
    o.serverAddr = "server.test:4000";
    o.protocol = c.protocol;
    o.serverPorts = c.ports;
    if (c.obfs) o.obfuscator = std::make_shared<obfs::XPlusObfuscator>("k");
    auto client = Client::New(o);
    ASSERT_TRUE(client) << c.name;
    auto pd = std::make_shared<CountingDialer>();
    auto r = (*client)->DialTCP(runtime::Background(), "example.com", 80, pd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "probe") << c.name;
    EXPECT_EQ(probe.address, "server.test:4000") << c.name;
    ASSERT_TRUE(probe.layer) << c.name;
    EXPECT_TRUE(c.isLayer(probe.layer.get())) << c.name;
    EXPECT_EQ(pd->opened, c.sockets) << c.name;
    probe.layer->Close();
  }
}

TEST(HysteriaClient, RefusedSettingsAndClosedClient) {
  for (const auto& [protocol, want] : std::vector<std::pair<std::string, std::string>>{
           {"faketcp", "faketcp is not supported on this platform"}, {"tcp", "unsupported protocol: tcp"}}) {
    ClientOptions o;
    // The temporary probe is gone after this statement, but New refuses the protocol, so its
    // function is never called.
    o.quicDialer = LayerProbe().Dial();
    o.protocol = protocol;
    auto c = Client::New(o);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), want);
  }
  LayerProbe probe;
  ClientOptions o;
  o.quicDialer = probe.Dial();
  auto c = Client::New(o);
  ASSERT_TRUE(c);
  // Closing a client that never connected gives no error, yet still marks it closed.
  EXPECT_FALSE((*c)->Close());
  auto pd = std::make_shared<CountingDialer>();
  EXPECT_EQ((*c)->DialTCP(runtime::Background(), "a", 1, pd).error().Text(), "closed");
  EXPECT_EQ((*c)->DialUDP(runtime::Background(), pd).error().Text(), "closed");
  // The closed flag is tested before anything is dialled, so neither call reached the packet
  // dialer.
  EXPECT_EQ(pd->opened, 0);
}

}  // namespace
}  // namespace zantor::transport::hysteria
