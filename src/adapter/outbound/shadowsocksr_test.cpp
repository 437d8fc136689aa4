/*
 * Builds ShadowsocksR adapters from short JSON maps and checks them from the outside. One test
 * covers which cipher, obfs and protocol names are taken and the exact error text for the others.
 * The other two run a built adapter against a server socket on the loopback address and compare
 * the bytes that arrive. Both use cipher none, obfs plain and protocol origin, so the expected
 * bytes can be written out by hand.
 */
#include "adapter/outbound/shadowsocksr.h"

#include <gtest/gtest.h>

#include "adapter/outbound/parse.h"
#include "component/resolver/resolver.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/udp.h"
#include "runtime/context.h"

namespace zantor::adapter::outbound {
namespace {

namespace net = platform::net;

// The argument is raw JSON text spliced in behind the fixed fields, so it must start with a comma.
// The port is not among the fixed fields, so the callers supply it.
Result<ProxyAdapterPtr> parseSsr(const std::string& fields) {
  std::string text = R"({"type":"ssr","name":"r","server":"127.0.0.1","password":"pw")" + fields + "}";
  auto v = platform::json::ReadValue(text);
  EXPECT_TRUE(v.ok()) << text;
  return ParseShadowSocksR(*v->AsMap(), BasicOption{});
}

// Each failing case has one bad name. The word none is taken in any letter case, while dummy is
// taken only in lower case. The name nones gets a different error from aes-128-gcm, with the
// server address in it, so the two are refused at different points.
TEST(ShadowSocksRAdapter, TakesStreamCiphersAndExactObfsAndProtocolNames) {
  struct Case {
    std::string fields, err;
  } cases[] = {
      {R"(,"port":1,"cipher":"none","obfs":"plain","protocol":"origin")", ""},
      {R"(,"port":1,"cipher":"dummy","obfs":"plain","protocol":"origin")", ""},
      {R"(,"port":1,"cipher":"AES-256-CFB","obfs":"plain","protocol":"origin")", ""},
      {R"(,"port":1,"cipher":"rc4-md5","obfs":"plain","protocol":"origin")", ""},
      {R"(,"port":1,"cipher":"aes-128-gcm","obfs":"plain","protocol":"origin")",
       "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {R"(,"port":1,"cipher":"DUMMY","obfs":"plain","protocol":"origin")",
       "DUMMY is not none or a supported stream cipher in ssr"},
      {R"(,"port":1,"cipher":"NONE","obfs":"plain","protocol":"origin")", ""},
      {R"(,"port":1,"cipher":"None","obfs":"plain","protocol":"origin")", ""},
      {R"(,"port":1,"cipher":"nones","obfs":"plain","protocol":"origin")",
       "ssr 127.0.0.1:1 cipher: nones initialize error: cipher not supported"},
      {R"(,"port":1,"cipher":"none","obfs":"","protocol":"origin")",
       "ssr 127.0.0.1:1 initialize obfs error: Obfs  not supported"},
      {R"(,"port":1,"cipher":"none","obfs":"plain","protocol":"Origin")",
       "ssr 127.0.0.1:1 initialize protocol error: protocol Origin not supported"},
  };
  for (const auto& c : cases) {
    auto a = parseSsr(c.fields);
    // An empty err means the adapter must be built; otherwise the whole error text has to match.
    if (c.err.empty()) {
      ASSERT_TRUE(a.ok()) << c.fields << ": " << a.error().Text();
      EXPECT_EQ((*a)->Type(), constant::AdapterType::ShadowsocksR);
    } else {
      ASSERT_FALSE(a.ok()) << c.fields;
      EXPECT_EQ(a.error().Text(), c.err);
    }
  }
  // IPv6 is off in the program, and such a server refused; on here to show
  // what the type does with the address.
  component::resolver::IPv6OnForTesting v6on;
  // This calls the parser directly because parseSsr fixes the server to 127.0.0.1. The bad cipher
  // is there to get an error that quotes the address: host ::1 and port 2 must come out joined as
  // [::1]:2.
  auto v6 = ParseShadowSocksR(
      *platform::json::ReadValue(
           R"({"name":"r","server":"::1","port":2,"password":"","cipher":"nones","obfs":"plain","protocol":"origin"})")
           ->AsMap(),
      BasicOption{});
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(v6.error().Text(), "ssr [::1]:2 cipher: nones initialize error: cipher not supported");
}

// With none, plain and origin the SOCKS address and the data go out as
// they are, the address in a write of its own before any payload.
TEST(ShadowSocksRAdapter, NoneSendsAddressAndDataInTheClear) {
  // 03 marks a host name, 0c is its length (12 for example.test) and 00 50 is port 80 in
  // big-endian order. The explicit length 2 matters for the port, since a string built from the
  // bare literal would stop at its zero byte.
  const std::string want = std::string("\x03\x0c", 2) + "example.test" + std::string("\x00\x50", 2) + "hi";
  net::nettest::ScriptedPeer server(std::vector<net::nettest::PeerScript>{{net::nettest::Expect(want)}});
  auto a = parseSsr(R"(,"port":)" + std::to_string(server.Addr().port) +
                 R"(,"cipher":"none","obfs":"plain","protocol":"origin")");
  ASSERT_TRUE(a.ok());
  Metadata m;
  m.Host = "example.test";
  m.DstPort = 80;
  auto c = (*a)->DialContext(runtime::Background(), m);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  const uint8_t hi[] = {'h', 'i'};
  ASSERT_FALSE((*c)->Write(hi).err);
  // A finished Write does not mean the peer has read the bytes, so the test waits for the script
  // to end before it compares them.
  ASSERT_TRUE(server.WaitFinished(1));
  EXPECT_EQ(server.Received(0), want);
}

// Datagrams carry the destination in front; an answer whose address is a
// host name is refused and the association stays usable.
TEST(ShadowSocksRAdapter, DatagramAddresses) {
  // Port 0 lets the system pick a free port, which is then read back and put into the adapter's
  // configuration.
  auto server = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(server.ok());
  auto sport = (*server)->LocalAddr().addrPort.port;
  auto a = parseSsr(R"(,"port":)" + std::to_string(sport) +
                 R"(,"cipher":"none","obfs":"plain","protocol":"origin","udp":true)");
  ASSERT_TRUE(a.ok());
  Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.DstIP = net::IP::V4(10, 0, 0, 1);
  m.DstPort = 53;
  auto pc = (*a)->ListenPacketContext(runtime::Background(), m);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto dest = net::Addr::Udp({net::IP::V4(10, 0, 0, 1), 53});
  const uint8_t q[] = {'q'};
  ASSERT_FALSE((*pc)->WriteTo(q, dest).err);
  uint8_t buf[64];
  auto r = (*server)->ReadFrom(buf);
  ASSERT_FALSE(r.err);
  // 1 marks an IPv4 address, then come its four bytes, port 53 as 0, 53, and the payload q.
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + r.n), (std::vector<uint8_t>{1, 10, 0, 0, 1, 0, 53, 'q'}));

  const uint8_t byName[] = {3, 1, 'x', 0, 53, 'a'};
  const uint8_t byIp[] = {1, 10, 0, 0, 1, 0, 53, 'b'};
  const uint8_t shortV4[] = {1, 10, 0};
  // The two bad answers go first, so the good one can be read only if the association survives
  // both.
  for (auto d : {std::span<const uint8_t>(byName), std::span<const uint8_t>(shortV4),
                 std::span<const uint8_t>(byIp)}) {
    ASSERT_FALSE((*server)->WriteTo(d, r.addr).err);
  }
  (*pc)->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(5)));
  // Each bad datagram uses up one read and fails it, which leaves the good one for the third read.
  for (int i = 0; i < 2; ++i) {
    auto bad = (*pc)->ReadFrom(buf);
    ASSERT_TRUE(bad.err);
    EXPECT_EQ(bad.err.Text(), "parse addr error");
  }
  auto good = (*pc)->ReadFrom(buf);
  ASSERT_FALSE(good.err) << good.err.Text();
  // Of the 8 bytes sent, the 7 of the address are stripped and one is payload. The address
  // reported is the one inside the datagram, not that of the loopback socket it came from.
  EXPECT_EQ(good.n, 1u);
  EXPECT_EQ(buf[0], 'b');
  EXPECT_EQ(good.addr.String(), dest.String());
}

}  // namespace
}  // namespace zantor::adapter::outbound
