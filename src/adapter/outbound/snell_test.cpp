/*
 * Tests the Snell adapter through NewSnell, with options decoded from JSON text. The first test is
 * a table of configurations with the effective version or the error each must give. The other two
 * run against a scripted local peer and check what does not happen: no connection is opened when
 * UDP is off, and no byte is sent when the host name is too long.
 */
#include "adapter/outbound/snell.h"

#include <gtest/gtest.h>

#include "component/resolver/resolver.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/scripted_peer.h"

namespace zantor::adapter::outbound {
namespace {

namespace net = platform::net;
namespace nettest = platform::net::nettest;

// The extra fields start with a comma and must bring the server and port. They may repeat psk: the
// later value replaces the k set here, which the key length cases depend on.
Result<std::shared_ptr<Snell>> buildSnell(const std::string& fields) {
  auto v = platform::json::ReadValue(R"({"type":"snell","name":"s","psk":"k")" + fields + "}");
  if (!v) return v.error();
  SnellOption o;
  if (Error e = DecodeOption(*v->AsMap(), BasicOption{}, &o)) return e;
  return NewSnell(o);
}

// Besides the limits, the table pins the version mapping (none or 0 builds 1, and 5 builds 4), a
// version given as the string "2", and mode names that must match in letter case.
TEST(SnellAdapter, ConstructionChecks) {
  const std::string at = R"(,"server":"192.0.2.1","port":443)";
  // The key text is itself 12 bytes long, the shortest that version 6 takes; elevenbytes below is
  // one byte short of that.
  const std::string k12 = R"(,"psk":"twelve bytes")";
  struct Case {
    std::string fields;
    std::string wantErr;  // empty: built
    int version = 0;
  } cases[] = {
      {at, "", 1},
      {at + R"(,"version":0,"mode":"default")", "", 1},
      {at + R"(,"version":0,"mode":"unshaped")", "snell mode is only available in version 6"},
      {at + R"(,"version":2,"mode":"unshaped")", "snell mode is only available in version 6"},
      {at + R"(,"version":1)", "", 1},
      {at + R"(,"version":"2")", "", 2},
      {at + R"(,"version":3,"udp":true)", "", 3},
      {at + R"(,"version":5)", "", 4},
      {at + R"(,"version":4,"reuse":true,"udp":true)", "", 4},
      {at + R"(,"version":4,"obfs-opts":{"mode":"tls","host":"cdn.test"})", "", 4},
      {at + R"(,"version":4,"obfs-opts":{"mode":"Tls"})", "snell 192.0.2.1:443 obfs mode error: Tls"},
      // Version 6: modes default and unshaped, keys of 12 to 255 bytes, no
      // legacy obfuscation; unsafe-raw (everything in clear) is refused.
      {at + k12 + R"(,"version":6,"mode":"unshaped")", "", 6},
      {at + k12 + R"(,"version":6,"mode":"default","reuse":true,"udp":true)", "", 6},
      {at + k12 + R"(,"version":6)", "", 6},
      {at + R"(,"version":6,"psk":")" + std::string(255, 'k') + "\"", "", 6},
      {at + R"(,"version":6,"psk":"elevenbytes")", "snell v6 PSK must contain 12 to 255 bytes"},
      {at + R"(,"version":6,"psk":")" + std::string(256, 'k') + "\"", "snell v6 PSK must contain 12 to 255 bytes"},
      {at + k12 + R"(,"version":6,"mode":"shaped")", "snell v6 mode must be default or unshaped"},
      {at + k12 + R"(,"version":6,"mode":"unsafe-raw")", "snell v6 mode must be default or unshaped"},
      {at + k12 + R"(,"version":6,"mode":"Default")", "snell v6 mode must be default or unshaped"},
      {at + k12 + R"(,"version":6,"obfs-opts":{"host":"cdn.test"})", "snell v6 does not support legacy obfs"},
      {at + k12 + R"(,"version":6,"obfs-opts":{"mode":"tls"})", "snell v6 does not support legacy obfs"},
      {at + R"(,"version":7)", "snell version error: 7"},
      {at + R"(,"version":-1)", "snell version error: -1"},
      {at + R"(,"udp":true)", "snell version 1 not support UDP"},
      {at + R"(,"version":2,"udp":true)", "snell version 2 not support UDP"},
      {R"(,"server":"192.0.2.1","port":0)", "'port' is not a port from 1 to 65535: 0"},
      {R"(,"server":"192.0.2.1","port":65536)", "'port' is not a port from 1 to 65535: 65536"},
      {R"(,"server":"","port":443)", "'server' is empty"},
      {at + R"(,"psk":"")", "snell requires a server, a valid port and a nonempty PSK"},
      {at + R"(,"obfs-opts":{"mode":"HTTP"})", "snell 192.0.2.1:443 obfs mode error: HTTP"},
      {at + R"(,"obfs-opts":{"mode":"http"})", "", 1},
      {at + R"(,"obfs-opts":{"mode":"tls","host":"cdn.test"})", "", 1},
      {at + R"(,"obfs-opts":{"host":"cdn.test"})", "", 1},
      {at + R"(,"obfs-opts":{"mode":["tls"]})", "snell 192.0.2.1:443 initialize obfs error: "},
      // The port is refused while the map is decoded, before the mode is
      // looked at.
      {R"(,"server":"192.0.2.1","port":0,"mode":"x")", "'port' is not a port from 1 to 65535: 0"},
      {R"(,"server":"192.0.2.1","port":0,"version":3,"mode":"x")", "'port' is not a port from 1 to 65535: 0"},
  };
  // Build errors are compared as prefixes, because the case with a list as its mode ends where the
  // decoder's own message begins. A built adapter is checked by its effective version, not the
  // configured one.
  for (const auto& c : cases) {
    auto a = buildSnell(c.fields);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(a.ok()) << c.fields << ": " << a.error().Text();
      EXPECT_EQ((*a)->Version(), c.version) << c.fields;
      continue;
    }
    ASSERT_FALSE(a.ok()) << c.fields;
    EXPECT_TRUE(a.error().Text().starts_with(c.wantErr)) << c.fields << ": " << a.error().Text();
  }

  // IPv6 is off in the program, and such a server refused; on here to show
  // what the type does with the address.
  component::resolver::IPv6OnForTesting v6on;
  // Version 3 is used because it is the one version below 4 that accepts udp. The IPv6 server must
  // appear in brackets in the address, and the dialer-proxy name is only carried along and
  // reported back.
  auto v6 = buildSnell(R"(,"server":"2001:db8::1","port":8443,"version":3,"udp":true,"dialer-proxy":"other")");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ((*v6)->Addr(), "[2001:db8::1]:8443");
  EXPECT_EQ((*v6)->Type(), constant::AdapterType::Snell);
  EXPECT_TRUE((*v6)->SupportUDP());
  EXPECT_TRUE((*v6)->SupportUOT());
  EXPECT_EQ((*v6)->ProxyInfo().DialerProxy, "other");
  EXPECT_FALSE((*v6)->ProxyInfo().XUDP);
  // An Error converts to true when it holds a failure, so this expects a clean close. Version 3
  // has no library client, so there is nothing to close.
  EXPECT_FALSE((*v6)->Close());
}

// The configuration leaves udp out, so it is off. Version 3 is refused by the adapter's own check
// and version 4 on the path through the library client, and both must give the same error.
TEST(SnellAdapter, WithoutUdpNoAssociationIsOpened) {
  log::SetOutput(nullptr);
  // The peer would accept a connection and then hang, so a wrong dial would show up in its count
  // of accepted connections.
  nettest::ScriptedPeer peer([](nettest::PeerSession& s) { s.Hang(); });
  for (int version : {3, 4}) {
    auto a = buildSnell(R"(,"server":"127.0.0.1","version":)" + std::to_string(version) + R"(,"port":)" +
                        std::to_string(peer.Addr().port));
    ASSERT_TRUE(a.ok());
    Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.DstIP = net::IP::V4(192, 0, 2, 1);
    m.DstPort = 53;
    auto pc = (*a)->ListenPacketContext(runtime::Background(), m);
    ASSERT_FALSE(pc.ok());
    EXPECT_EQ(pc.error(), ErrNoSupport);
  }
  // Checked after both versions have run: the refusal has to come before the server is dialed.
  EXPECT_EQ(peer.Accepted(), 0);
}

TEST(SnellAdapter, AHostTooLongIsRefusedBeforeAnythingIsSent) {
  log::SetOutput(nullptr);
  // The two versions clean up differently. Version 1 dials for this one request and closes the
  // connection when the header fails, while version 2 hands it back to its pool.
  for (int version : {1, 2}) {
    // A fresh peer for each version keeps the received bytes and finished connections of one from
    // counting for the other.
    nettest::ScriptedPeer peer([](nettest::PeerSession& s) { s.Drain(); });
    {
      auto a = buildSnell(R"(,"server":"127.0.0.1","version":)" + std::to_string(version) + R"(,"port":)" +
                          std::to_string(peer.Addr().port));
      ASSERT_TRUE(a.ok());
      Metadata m;
      // The name is 256 + 5 = 261 bytes long, more than the 255 that a single length byte can
      // express.
      m.Host = std::string(256, 'h') + ".test";
      m.DstPort = 80;
      auto c = (*a)->DialContext(runtime::Background(), m);
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().Text(), "snell: host too long: " + m.Host);
    }
    // Version 2 kept the untouched connection; the adapter gone, its pool
    // closes it.
    ASSERT_TRUE(peer.WaitFinished(1));
    // Nothing received means the length was checked before any part of the header was written.
    EXPECT_EQ(peer.Received(0), "") << version;
  }
}

}  // namespace
}  // namespace zantor::adapter::outbound
