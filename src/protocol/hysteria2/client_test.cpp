/*
 * Checks which options a client is built from, how hop intervals are drawn, and when a request
 * reaches the dialer. Each test edits the options from base(), passes them to Client::New and
 * looks at the error or at the client it returns. The dialers are stubs that return an error, so
 * the tests need no server. The texts of those errors show how far a request got.
 */
#include "protocol/hysteria2/client.h"

#include <gtest/gtest.h>

namespace zantor::protocol::hysteria2 {
namespace {

using namespace std::chrono_literals;

ClientOptions base() {
  ClientOptions o;
  o.serverAddress = Destination::FromFqdn("example.test", 443);
  o.quicDialer = [](const Context&, std::string_view, std::shared_ptr<PacketDialer>, platform::quic::Config,
                    bool) -> Result<DialQuicResult> { return Error::New("no dial in this test"); };
  return o;
}

TEST(Hysteria2Client, ConstructionRules) {
  struct Case {
    const char* name;
    std::function<void(ClientOptions&)> edit;
    const char* want;  // empty: built
  } cases[] = {
      {"defaults", [](ClientOptions&) {}, ""},
      {"realm with hopping",
       [](ClientOptions& o) {
         o.serverPorts = {443};
         o.pathDialer = [](const Context&) -> Result<PreparedPath> { return Error::New("x"); };
       },
       "realm and port hopping are mutually exclusive"},
      {"gecko defaults", [](ClientOptions& o) { o.geckoPassword = "g"; }, ""},
      {"gecko max above 2048",
       [](ClientOptions& o) {
         o.geckoPassword = "g";
         // One above the limit in the case's name; the minimum keeps its default, so the maximum
         // alone is at fault.
         o.geckoMaxPacketSize = 2049;
       },
       "gecko: invalid packet size range"},
      {"gecko min above max",
       [](ClientOptions& o) {
         o.geckoPassword = "g";
         // Both sizes are below 2048, so it is their order that gets refused.
         o.geckoMinPacketSize = 900;
         o.geckoMaxPacketSize = 800;
       },
       "gecko: invalid packet size range"},
      {"udp-mtu without room", [](ClientOptions& o) { o.udpMTU = 200; }, "leaves no room"},
  };
  for (const auto& c : cases) {
    auto o = base();
    c.edit(o);
    auto cl = Client::New(o);
    if (*c.want == '\0') {
      ASSERT_TRUE(cl) << c.name << ": " << cl.error().Text();
      continue;
    }
    ASSERT_FALSE(cl) << c.name;
    // A substring match, so the table can hold just the telling part of a longer message.
    EXPECT_NE(cl.error().Text().find(c.want), std::string::npos) << c.name << ": " << cl.error().Text();
  }
  // Only the password is set here. The sizes and timers read back below come from Options(), which
  // shows the values filled in during construction.
  auto g = Client::New([] {
    auto o = base();
    o.geckoPassword = "g";
    return o;
  }());
  EXPECT_EQ((*g)->Options().geckoMinPacketSize, 512);
  EXPECT_EQ((*g)->Options().geckoMaxPacketSize, 1200);
  EXPECT_EQ((*g)->Options().quicConfig.keepAlive, 10s);
  EXPECT_EQ((*g)->Options().quicConfig.idleTimeout, 30s);
}

TEST(Hysteria2Client, HopIntervals) {
  auto fixed = base();
  fixed.serverPorts = {443, 444};
  // Equal bounds leave one possible interval, so the result can be compared exactly.
  fixed.hopInterval = fixed.hopIntervalMax = 30s;
  EXPECT_EQ((*Client::New(fixed))->NextHopInterval(), 30s);
  auto range = fixed;
  range.hopInterval = 10s;
  range.hopIntervalMax = 60s;
  auto c = *Client::New(range);
  bool low = false, high = false;
  // The draws are random, so the test asks for one near each end. With draws spread evenly over 10
  // to 60 s, each has a one in five chance of falling below 20 s, and 200 misses in a row are
  // practically impossible.
  for (int i = 0; i < 200; ++i) {
    auto d = c->NextHopInterval();
    ASSERT_GE(d, 10s);
    ASSERT_LE(d, 60s);
    low |= d < 20s;
    high |= d > 50s;
  }
  EXPECT_TRUE(low && high);
}

TEST(Hysteria2Client, ClosedClientDialsNothing) {
  auto o = base();
  int dials = 0;
  // Captures dials by reference, so the count covers the dials made through the client's options.
  o.quicDialer = [&](const Context&, std::string_view, std::shared_ptr<PacketDialer>, platform::quic::Config,
                     bool) -> Result<DialQuicResult> {
    ++dials;
    return Error::New("refused");
  };
  auto c = *Client::New(o);
  // A failed dial leaves nothing behind: the next request dials again.
  EXPECT_EQ(c->DialConn(runtime::Background(), Destination::FromFqdn("a", 1)).error().Text(), "refused");
  EXPECT_EQ(c->ListenPacket(runtime::Background()).error().Text(), "refused");
  EXPECT_EQ(dials, 2);
  c->CloseWithError(Error::New("proxy removed"));
  // The first close decides the error that later requests see; this second one must not replace
  // it.
  c->CloseWithError(Error::New("second"));
  EXPECT_EQ(c->DialConn(runtime::Background(), Destination::FromFqdn("a", 1)).error().Text(), "proxy removed");
  EXPECT_EQ(c->ListenPacket(runtime::Background()).error().Text(), "proxy removed");
  // Still 2: both requests after the close were answered without the dialer.
  EXPECT_EQ(dials, 2);
  // The client's own UDP switch refuses sessions before any dial.
  auto noUdp = base();
  noUdp.udpDisabled = true;
  // The dialer from base() would answer "no dial in this test", so this other text shows that the
  // switch was checked first.
  EXPECT_EQ((*Client::New(noUdp))->ListenPacket(runtime::Background()).error().Text(), "invalid argument");
}

}  // namespace
}  // namespace zantor::protocol::hysteria2
