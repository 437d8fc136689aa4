/*
 * Plays the whole rendezvous against fake STUN and control servers, once to success and three
 * times to failure. The STUN fakes report set public addresses, the control fake returns a
 * prepared answer with the peer's addresses and keys, and in the successful run a thread plays the
 * peer. The function that opens sockets for Rendezvous also records them, so the tests can tell
 * afterwards which ones were closed.
 */
#include "protocol/hysteria2/realm/rendezvous.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/encoding/hex.h"
#include "protocol/hysteria2/realm/fake_control_test.h"
#include "protocol/hysteria2/realm/fake_stun_test.h"

namespace {

namespace realm = zantor::protocol::hysteria2::realm;
namespace realmtest = zantor::protocol::hysteria2::realm::realmtest;
namespace net = zantor::platform::net;
using zantor::platform::encoding::HexEncode;
using zantor::runtime::Background;

// Sockets opened for the rendezvous, to see which stay open.
struct rendezvousSockets {
  // Listen's function is called for both families at the same time, so adding to `opened` needs
  // the lock. The tests read the list only after Rendezvous has returned, when no such call is
  // running.
  std::mutex mu;
  // These references keep the sockets alive, so a closed one was closed by an explicit Close and
  // not by the loss of its last reference.
  std::vector<std::shared_ptr<net::UdpConn>> opened;
  // The returned function holds `this`, so the object must outlive the rendezvous.
  realm::ListenPacketFunc Listen(bool v6ok = true) {
    return [this, v6ok](const zantor::runtime::Context&, std::string_view network, std::string_view address,
                        const net::AddrPort& remote) -> zantor::runtime::Result<net::PacketConnPtr> {
      EXPECT_EQ(network, "udp");
      EXPECT_EQ(address, "");
      EXPECT_TRUE(remote.ip.IsUnspecified() && remote.port == 0);
      if (remote.ip.Is6() && !v6ok) return zantor::runtime::Error::New("no IPv6 here");
      // The remote address only tells the family; the socket is bound to that family's loopback
      // address, on a port the system picks.
      auto c = net::ListenUdp({remote.ip.Is4() ? net::IP::V4(127, 0, 0, 1) : *net::IP::Parse("::1"), 0});
      if (!c) return c.error();
      std::lock_guard lk(mu);
      opened.push_back(*c);
      return net::PacketConnPtr(*c);
    };
  }
  // True when the socket is closed (a write fails).
  static bool closed(const std::shared_ptr<net::UdpConn>& c) {
    // The socket writes to its own address, so the check needs no other party.
    return c->WriteTo(std::vector<uint8_t>{0}, net::Addr::Udp(c->LocalAddr().addrPort)).err.Ok() == false;
  }
};

// Builds the control server's reply. Addresses a and b give "addresses":["a","b"], and an empty
// list gives an empty array; nonce and key go in as hex.
std::string rendezvousAnswer(const std::vector<std::string>& addrs, const realm::PunchMetadata& m) {
  std::string list;
  for (const auto& a : addrs) list += (list.empty() ? "\"" : ",\"") + a + "\"";
  return realmtest::HTTPAnswer(200, R"({"addresses":[)" + list + R"(],"nonce":")" + HexEncode(m.Nonce) +
                                        R"(","obfs":")" + HexEncode(m.ObfuscationKey) + "\"}");
}

// The control server hands out an IPv4 address only, so the v6 punch has no candidate and fails.
// The race must go on past that error, whichever report comes first.
TEST(Rendezvous, BothFamiliesRaceAndTheWinnerKeepsItsSocket) {
  auto meta = *realm::GeneratePunchMetadata();
  // The peer: a socket on 127.0.0.1 that answers the first probe.
  auto peer = *net::ListenUdp({net::IP::V4(127, 0, 0, 1), 0});
  std::thread peerSide([&] {
    std::vector<uint8_t> buf(2048);
    (void)peer->SetReadDeadline(zantor::runtime::DeadlineAfter(std::chrono::seconds(20)));
    // Ends at the first genuine probe or at a read error, which the 20 s deadline brings if no
    // probe arrives, so the join below cannot wait forever.
    for (;;) {
      auto r = peer->ReadFrom(buf);
      if (r.err) return;
      auto t = realm::DecodePunchPacket(std::span(buf).first(r.n), meta.Nonce, meta.ObfuscationKey);
      if (t && *t == realm::kPunchProbe) {
        (void)peer->WriteTo(*realm::EncodePunchPacket(realm::kPunchAnswer, meta.Nonce, meta.ObfuscationKey), r.addr);
        return;
      }
    }
  });
  realmtest::ControlServer control(rendezvousAnswer({peer->LocalAddr().addrPort.String()}, meta));
  auto pub4 = *net::AddrPort::Parse("203.0.113.7:5000");
  auto pub6 = *net::AddrPort::Parse("[2001:db8::7]:6000");
  auto always = [](int) { return realmtest::StunAnswer::Xor; };
  // The reported addresses differ from the sockets' loopback ones, so the check of the request
  // body proves that the STUN results were registered.
  realmtest::FakeStun stun4(always, pub4), stun6(always, pub6, true);

  realm::Options o;
  o.ServerURL = control.URL();
  o.RealmID = "r";
  o.STUNServers = {stun4.Addr().String(), stun6.Addr().String()};
  // Refuses every name: the STUN servers are given as literal addresses and must get by without a
  // lookup.
  o.Resolver = [](const zantor::runtime::Context&, const std::string&, bool,
                  bool) -> zantor::runtime::Result<std::vector<net::IP>> { return zantor::runtime::Error::New("none"); };
  auto cc = realm::NewControlClient(o.ServerURL, "", realmtest::PlainClient());
  ASSERT_TRUE(cc.ok());
  rendezvousSockets socks;
  auto path = realm::Rendezvous(Background(), o, **cc, socks.Listen());
  // Joined before the checks on path: a failed ASSERT returns from the test, and destroying a
  // std::thread that is still joinable terminates the process.
  peerSide.join();
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(path->Family, "v4");
  EXPECT_EQ(path->PeerAddr, peer->LocalAddr().addrPort);
  EXPECT_EQ(path->Type, realm::kPunchAnswer);
  // Both families found their addresses and registered them in order.
  EXPECT_NE(control.Body().find(R"("addresses":["203.0.113.7:5000","[2001:db8::7]:6000"])"), std::string::npos)
      << control.Body();
  ASSERT_EQ(socks.opened.size(), 2u);
  for (const auto& s : socks.opened) {
    // The peer was reachable over IPv4 only, so that socket must still be open and the IPv6 one
    // closed.
    bool winner = s->LocalAddr().addrPort.ip.Is4();
    EXPECT_EQ(rendezvousSockets::closed(s), !winner) << s->LocalAddr().String();
  }
}

// Each case stops at a different step: an empty peer list at the punch, an unresolvable name at
// the STUN lookup, a 403 at the registration. The lookup comes before the registration, so in the
// second case the prepared answer plays no part.
TEST(Rendezvous, FailuresNameTheStepAndCloseEverySocket) {
  auto meta = *realm::GeneratePunchMetadata();
  auto always = [](int) { return realmtest::StunAnswer::Xor; };
  realmtest::FakeStun stun4(always, *net::AddrPort::Parse("203.0.113.7:5000"));
  auto resolver = [](const zantor::runtime::Context&, const std::string& host, bool,
                     bool) -> zantor::runtime::Result<std::vector<net::IP>> {
    // Puts the host into the text, so the expected error also shows which name was asked for.
    return zantor::runtime::Error::New("cannot resolve " + host);
  };
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> stun;
    // The whole text, from the step inwards to the cause. The punch error names v4 alone, since v6
    // dropped out when its socket could not be opened.
    std::string want;
  } cases[] = {
      {"nothing to punch", rendezvousAnswer({}, meta), {stun4.Addr().String()},
       "realm punch: v4: no compatible peer addresses"},
      {"STUN name", rendezvousAnswer({}, meta), {"stun.test"},
       "resolve STUN servers: resolve STUN server: stun.test: cannot resolve stun.test"},
      {"control refuses", realmtest::HTTPAnswer(403, R"({"error":"forbidden"})"), {stun4.Addr().String()},
       "realm connect: connect: control 403/forbidden"},
  };
  for (const auto& c : cases) {
    realmtest::ControlServer control(c.answer);
    realm::Options o;
    o.ServerURL = control.URL();
    o.RealmID = "r";
    o.STUNServers = c.stun;
    o.Resolver = resolver;
    auto cc = realm::NewControlClient(o.ServerURL, "", realmtest::PlainClient());
    ASSERT_TRUE(cc.ok());
    rendezvousSockets socks;
    // Only IPv4 here: the IPv6 socket cannot be opened.
    auto path = realm::Rendezvous(Background(), o, **cc, socks.Listen(false));
    ASSERT_FALSE(path.ok()) << c.name;
    EXPECT_EQ(path.error().Text(), c.want) << c.name;
    // An ASSERT, because the next line reads the first element.
    ASSERT_EQ(socks.opened.size(), 1u) << c.name;
    EXPECT_TRUE(rendezvousSockets::closed(socks.opened[0])) << c.name;
  }
}

}  // namespace
