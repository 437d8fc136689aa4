/*
 * Checks the VLESS adapter from its JSON options down to the bytes on the wire. Options go through
 * the same decoding and construction steps as ParseVless, so the first test sees the errors and
 * settings a configuration would produce. The second test feeds destinations straight to the
 * address builder, and the last one dials a scripted local server and compares the received stream
 * byte by byte.
 */
#include "adapter/outbound/vless.h"

#include <gtest/gtest.h>

#include "adapter/outbound/parse.h"
#include "component/resolver/resolver.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/tcp.h"

namespace zantor::adapter::outbound {
namespace {

namespace net = platform::net;
namespace vless = transport::vless;
using Bytes = std::vector<uint8_t>;

// The extra text goes in just before the closing brace, so it has to be empty or start with a
// comma, as in ,"tls":true. The server and port parameters let a test point the adapter at a local
// peer.
Result<std::shared_ptr<Vless>> buildVless(const std::string& extra, const std::string& server = "proxy.example.test",
                                     int port = 443) {
  auto v = platform::json::ReadValue(R"({"type":"vless","name":"v","server":")" + server +
                                     R"(","port":)" + std::to_string(port) +
                                     R"(,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811")" + extra + "}");
  if (!v) return v.error();
  VlessOption o;
  if (Error e = DecodeOption(*v->AsMap(), BasicOption{}, &o)) return e;
  return NewVless(o);
}

TEST(Vless, PicksTheUDPEncodingAndRefusesOtherFlowsAndBadXHTTPSettings) {
  log::SetOutput(nullptr);
  struct Case {
    const char* name;
    std::string extra;
    std::string err;  // empty: builds
    // True is the default because UDP goes as XUDP unless packet addresses are chosen; the cases
    // that choose them set false. Cases that expect an error do not read it.
    bool xudp = true;
  } cases[] = {
      {"defaults", "", ""},
      {"short flow ignored", R"(,"flow":"xtl")", ""},
      {"other flow", R"(,"flow":"xtls-rprx-direct-udp443")", "unsupported xtls flow type: xtls-rprx-direct"},
      {"network in upper case is plain TCP", R"(,"network":"WS")", ""},
      {"packet-encoding xudp", R"(,"packet-encoding":"xudp")", ""},
      {"packet-encoding packet wins over xudp", R"(,"packet-encoding":"packet","xudp":true)", "", false},
      {"packet-encoding packetaddr", R"(,"packet-encoding":"packetaddr")", "", false},
      {"packet-addr alone", R"(,"packet-addr":true)", "", false},
      {"packet-addr and xudp", R"(,"packet-addr":true,"xudp":true)", ""},
      {"h2", R"(,"network":"h2")", ""},
      {"grpc", R"(,"network":"grpc")", ""},
      {"http", R"(,"network":"http")", ""},
      {"xhttp", R"(,"network":"xhttp")", ""},
      {"xhttp stream-one split", R"(,"network":"xhttp","xhttp-opts":{"mode":"stream-one","download-settings":{}})",
       "xhttp mode \"stream-one\" cannot be used with download-settings"},
      {"xhttp post limit", R"(,"network":"xhttp","xhttp-opts":{"sc-max-each-post-bytes":"0-5"})",
       "invalid sc-max-each-post-bytes: must be greater than zero"},
      {"xhttp placement", R"(,"network":"xhttp","xhttp-opts":{"uplink-data-placement":"trailer"})",
       "invalid uplink-data-placement: trailer"},
      {"xhttp reuse", R"(,"network":"xhttp","xhttp-opts":{"reuse-settings":{"max-connections":"9-1"}})",
       "invalid max-connections: invalid range: 9-1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = buildVless(tc.extra);
    if (!tc.err.empty()) {
      ASSERT_FALSE(a);
      // The whole text is compared. For the refused flow it ends after 16 characters, at
      // "xtls-rprx-direct", because only that head is examined and reported.
      EXPECT_EQ(a.error().Text(), tc.err);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Text();
    // The engine reads the flag in ProxyInfo while the streams follow UDPEncoding. NewVless sets
    // both from one value, and the two checks make sure they agree.
    EXPECT_EQ((*a)->ProxyInfo().XUDP, tc.xudp);
    EXPECT_EQ((*a)->UDPEncoding(), tc.xudp ? VlessUDPEncoding::XUDP : VlessUDPEncoding::PacketAddr);
    // The one flow among the building cases is "xtl"; at 3 characters it is shorter than the 16
    // that are compared, so it is ignored and no addons are set.
    EXPECT_FALSE((*a)->ClientSettings().addons);
    EXPECT_EQ((*a)->Addr(), "proxy.example.test:443");
    // No case sets servername, so the TLS host falls back to the server.
    EXPECT_EQ((*a)->TLSSettings().Host, "proxy.example.test");
  }
  // The flow's first 16 characters count.
  for (const char* flow : {"xtls-rprx-vision", "xtls-rprx-vision-udp443"}) {
    auto v = buildVless(std::string(R"(,"tls":true,"flow":")") + flow + "\"");
    ASSERT_TRUE(v) << v.error().Text();
    ASSERT_TRUE((*v)->ClientSettings().addons);
    // The 23 characters of "xtls-rprx-vision-udp443" are stored as the 16 of the plain flow, so
    // the suffix never reaches the client settings.
    EXPECT_EQ((*v)->ClientSettings().addons->Flow, "xtls-rprx-vision");
  }
  // A text that is no UUID maps to a name-based one; a UUID is used as is.
  auto named = buildVless("");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->ClientSettings().uuid[0], 0xb8);
  // IPv6 is off in the program, and such a server refused; on here to show
  // what the type does with the address.
  component::resolver::IPv6OnForTesting v6on;
  auto v6 = buildVless("", "::1");
  ASSERT_TRUE(v6);
  // An IPv6 server needs brackets, or its own colons could not be told from the one before the
  // port.
  EXPECT_EQ((*v6)->Addr(), "[::1]:443");
}

TEST(Vless, DestinationAddress) {
  struct Case {
    const char* name;
    std::string host, ip;
    bool udp, xudp;
    uint8_t type;
    // A domain name is stored with its length byte in front, so "a.b" becomes 3 and three
    // characters, and an absent name becomes a single 0. IP addresses are stored as bare bytes.
    Bytes addr;
    bool mux;
  } cases[] = {
      {"host name wins", "a.b", "1.2.3.4", false, false, vless::AtypDomainName, {3, 'a', '.', 'b'}, false},
      {"IPv4", "", "1.2.3.4", false, false, vless::AtypIPv4, {1, 2, 3, 4}, false},
      {"mapped IPv4", "", "::ffff:1.2.3.4", false, false, vless::AtypIPv4, {1, 2, 3, 4}, false},
      {"IPv6", "", "2001:db8::1", false, false, vless::AtypIPv6,
       {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"no address at all", "", "", false, false, vless::AtypDomainName, {0}, false},
      {"UDP with xudp is mux", "", "1.2.3.4", true, true, vless::AtypIPv4, {1, 2, 3, 4}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Metadata m;
    m.Host = tc.host;
    // An empty text leaves DstIP at its default, which stands for a destination without an IP.
    if (!tc.ip.empty()) m.DstIP = *net::IP::Parse(tc.ip);
    m.DstPort = 80;
    m.NetWork = tc.udp ? constant::NetWork::UDP : constant::NetWork::TCP;
    auto d = ParseVlessAddr(m, tc.xudp);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->AddrType, tc.type);
    EXPECT_EQ(d->Addr, tc.addr);
    EXPECT_EQ(d->Port, 80);
    EXPECT_EQ(d->UDP, tc.udp);
    EXPECT_EQ(d->Mux, tc.mux);
  }
  Metadata longName;
  // One length byte holds at most 255, so 256 characters is the shortest name that has to be
  // refused.
  longName.Host = std::string(256, 'a');
  EXPECT_FALSE(ParseVlessAddr(longName, false));
}

// Through a plain TCP server: the first write carries the header for the
// host name; UDP with packet addresses names the packet-address domain.
TEST(Vless, DialsWriteTheHeaderWithTheFirstWrite) {
  namespace nettest = net::nettest;
  const std::string magic = "sp.packet-addr.v2fly.arpa";
  // The count is captured by value because the returned step runs after this call has ended.
  auto readN = [](size_t n) -> nettest::PeerStep {
    return [n](nettest::PeerSession& s) { return s.ReadN(n).has_value(); };
  };
  // The stream: the 17 bytes of version and id, the header, one byte; an
  // answer; then the client ends it. The UDP stream: its header and one
  // length-framed packet.
  nettest::ScriptedPeer server({{readN(26 + 1), nettest::Send(std::string("\0\0ok", 4)),
                                 [](nettest::PeerSession& s) {
                                   s.Drain();
                                   return false;
                                 }},
                                {readN(17 + 6 + magic.size() + 2 + 8)}});
  // Naming no network gives plain TCP and leaving tls out keeps the stream readable, so the peer
  // sees the VLESS bytes as they are. The "packet" encoding selects packet addresses for the UDP
  // half.
  auto a = buildVless(R"(,"udp":true,"packet-encoding":"packet")", "127.0.0.1", server.Addr().port);
  ASSERT_TRUE(a) << a.error().Text();
  Metadata m;
  // Both a name and an IP are set on purpose: the TCP header must carry the name, while the UDP
  // packet must carry the IP.
  m.Host = "a.b";
  m.DstIP = *net::IP::Parse("192.0.2.1");
  m.DstPort = 80;
  auto c = (*a)->DialContext(runtime::Background(), m);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_FALSE((*c)->Write(Bytes{'x'}).err);
  Bytes two(2);
  // The peer answers with four bytes, two zeros and "ok". The zeros are the response header, which
  // the connection has to strip before the caller reads.
  ASSERT_FALSE(runtime::ReadFull(**c, two).err);
  EXPECT_EQ(two, (Bytes{'o', 'k'}));
  (*c)->Close();
  // The connection is closed before this wait because the first script ends by draining until the
  // client is done.
  ASSERT_TRUE(server.WaitFinished(1));
  const std::string stream = server.Received(0);
  // After 17 bytes of version and id come 0 for no addons, 1 for TCP, port 80 as 0x0050, 2 for a
  // domain name, the length 3, "a.b" and the payload "x". The explicit length 10 keeps the string
  // from ending at its first zero byte.
  EXPECT_EQ(stream.substr(17), std::string("\0\1\0\x50\2\3a.bx", 10));

  m.NetWork = constant::NetWork::UDP;
  auto pc = (*a)->ListenPacketContext(runtime::Background(), m);
  ASSERT_TRUE(pc) << pc.error().Text();
  ASSERT_FALSE((*pc)->WriteTo(Bytes{7}, *m.UDPAddr()).err);
  // This wait can come before the close, since the second script ends after a fixed number of
  // bytes: 17 + 6 + 25 + 2 + 8 = 58.
  ASSERT_TRUE(server.WaitFinished(2));
  // Packet addresses: the stream names the fixed packet-address domain,
  // each length-framed packet its own destination (the resolved IP).
  const std::string u = server.Received(1);
  // Command 2 is UDP and 0x01BB is port 443, the fixed port that goes with the fixed domain; the
  // real destination does not appear in this header.
  EXPECT_EQ(u.substr(17, 6 + magic.size()), std::string("\0\2\1\xBB\2", 5) + char(magic.size()) + magic);
  EXPECT_EQ(u.substr(17 + 6 + magic.size()), std::string("\0\x08\1\xC0\0\2\1\0\x50\7", 10));
  (*pc)->Close();
}

}  // namespace
}  // namespace zantor::adapter::outbound
