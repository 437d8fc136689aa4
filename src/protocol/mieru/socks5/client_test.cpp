/*
 * Exercises the SOCKS5 client against scripted proxies and loopback UDP sockets. A script pairs
 * the bytes the client should send with the answers it gets, so the dial tests pin both the wire
 * format and the order of the steps. The two helpers that need no socket, for the relay address
 * and for datagram parsing, run over tables whose want column holds either the result or the error
 * text.
 */
#include "protocol/mieru/socks5/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/udp.h"
#include "runtime/context.h"

namespace zantor::protocol::mieru::socks5 {
namespace {

using namespace std::chrono_literals;
using platform::net::nettest::Expect;
using platform::net::nettest::Hang;
using platform::net::nettest::PeerSession;
using platform::net::nettest::ScriptedPeer;
using platform::net::nettest::Send;

// Builds the string byte by byte because the messages contain zeros, at which a string made from a
// plain C literal would end.
std::string bin(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Leaves Resolver unset, which works only because the peer's address is numeric and resolveProxy
// then needs no lookup.
ClientDialer dialerFor(const ScriptedPeer& peer, std::optional<Credential> cred = Credential{"user", "pass"}) {
  ClientDialer d;
  d.ProxyAddress = peer.Addr().String();
  d.Cred = std::move(cred);
  d.Socks5UDPAssociate = true;
  return d;
}

// Greeting and user/password exchange of "user"/"pass", answered OK.
const std::string kGreeting = bin({5, 1, 2});
// Version 1, then each text behind its length byte.
const std::string kAuthReq = bin({1, 4}) + "user" + bin({4}) + "pass";
// Version 5, CONNECT, a reserved zero, type 1 for IPv4, the four address bytes and port 80 in two
// bytes, high byte first.
const std::string kConnect80 = bin({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});

TEST(MieruSocks5, NegotiationFailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::vector<platform::net::nettest::PeerStep> script;
    // Only a part of the error text, since a wrapped error also carries its cause, for instance
    // how the read failed when the proxy closed.
    std::string want;
  } cases[] = {
      {"method refused", {Expect(kGreeting), Send(bin({5, 0xFF}))},
       "socks5 authentication method negotiation failed: [5 255]"},
      {"wrong password", {Expect(kGreeting), Send(bin({5, 2})), Expect(kAuthReq), Send(bin({1, 1}))},
       "socks5 username password authentication failed: [1 1]"},
      {"request refused",
       {Expect(kGreeting), Send(bin({5, 2})), Expect(kAuthReq), Send(bin({1, 0})), Expect(kConnect80),
        Send(bin({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))},
       "socks5 request failed with reply code 5"},
      {"proxy closes before the reply",
       {Expect(kGreeting), Send(bin({5, 2})), Expect(kAuthReq), Send(bin({1, 0})), Expect(kConnect80)},
       "read socks5 response failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({c.script});
    auto d = dialerFor(peer);
    auto r = d.DialContext(runtime::Background(), "tcp", "127.0.0.1:80");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
}

// The target goes out as a name (type 3, length 9), so looking it up is left to the proxy. The
// port bytes 0x1F 0x90 are 31 * 256 + 144 = 8080. The ping and pong afterwards show that the
// handshake leaves the stream at the right place.
TEST(MieruSocks5, ConnectSucceedsAndCarriesBytes) {
  ScriptedPeer peer({{Expect(kGreeting), Send(bin({5, 2})), Expect(kAuthReq), Send(bin({1, 0})),
                      Expect(bin({5, 1, 0, 3, 9}) + "localhost" + bin({0x1F, 0x90})),
                      Send(bin({5, 0, 0, 1, 127, 0, 0, 1, 4, 0})), Expect("ping"), Send("pong")}});
  auto d = dialerFor(peer);
  auto r = d.DialContext(runtime::Background(), "tcp", "localhost:8080");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_FALSE((*r)->Write(runtime::AsBytes("ping")).err);
  uint8_t buf[4];
  auto n = runtime::ReadFull(**r, buf);
  ASSERT_FALSE(n.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "pong");
  (*r)->Close();
}

// The credential is checked after the TCP connect, so the peer does see connections, but they must
// carry no bytes.
TEST(MieruSocks5, OversizedCredentialIsRefusedBeforeAnythingIsSent) {
  std::mutex mu;
  std::string got;
  {
    // The inner block destroys the peer before got is checked below.
    ScriptedPeer peer([&](PeerSession& s) {
      s.Drain();
      std::lock_guard lk(mu);
      got += s.Received();
    });
    // 256 is one more than a length byte can hold; each field is tried alone, with the other one
    // valid.
    for (auto cred : {Credential{std::string(256, 'u'), "p"}, Credential{"u", std::string(256, 'p')}}) {
      auto d = dialerFor(peer, cred);
      auto r = d.DialContext(runtime::Background(), "tcp", "127.0.0.1:80");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "socks5 username and password must not exceed 255 bytes");
    }
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(got, "");
}

TEST(MieruSocks5, CancelledDialEndsPromptlyWithTheReadFailure) {
  // The cancel comes once the proxy has the greeting: the dial then waits
  // for the method reply.
  auto greeted = std::make_shared<std::promise<void>>();
  ScriptedPeer peer({{Expect(bin({5, 1, 0})),
                      [greeted](PeerSession&) {
                        greeted->set_value();
                        return true;
                      },
                      Hang()}});
  auto d = dialerFor(peer, std::nullopt);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  // The bounded wait lets the thread finish, and join return, even if the greeting never arrives.
  std::thread canceller([&cancel = cancel, heard = greeted->get_future()]() mutable {
    if (heard.wait_for(20s) == std::future_status::ready) cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = d.DialContext(ctx, "tcp", "127.0.0.1:80");
  canceller.join();
  ASSERT_FALSE(r.ok());
  // The error is that of the blocked read: cancelling sets a past deadline on the connection,
  // which wakes the read, and negotiateAuth then names its step.
  EXPECT_NE(r.error().Text().find("read socks5 authentication method failed"), std::string::npos)
      << r.error().Text();
  // The peer never answers, so a dial that ends this soon was ended by the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(MieruSocks5, RelayAddressFromTheReply) {
  using apis::model::AddrSpec;
  const auto proxy = platform::net::Addr::Tcp(*platform::net::AddrPort::Parse("127.0.0.7:1080"));
  auto addrOf = [](const char* hostPort) {
    AddrSpec a;
    // An Error tests true when it holds a failure, so false here means the text was parsed.
    EXPECT_FALSE(a.From(hostPort));
    return a;
  };
  struct Case {
    AddrSpec bound;
    platform::net::Addr proxy;
    std::string want;  // relay text or error
  } cases[] = {
      {addrOf("0.0.0.0:4000"), proxy, "127.0.0.7:4000"},
      {addrOf("relay.test:4000"), proxy, "127.0.0.7:4000"},
      {addrOf("10.1.2.3:53"), proxy, "10.1.2.3:53"},
      {addrOf("[::ffff:10.1.2.3]:53"), proxy, "10.1.2.3:53"},
      // The any-address in its IPv4-mapped spelling is unspecified too.
      {addrOf("[::ffff:0.0.0.0]:4000"), proxy, "127.0.0.7:4000"},
      {addrOf("[::ffff:0.0.0.0]:4000"),
       platform::net::Addr::Tcp(*platform::net::AddrPort::Parse("[::ffff:0.0.0.0]:1080")),
       "socks5 UDP bind address is unspecified"},
      {addrOf("10.1.2.3:0"), proxy, "socks5 UDP bind port 0 is invalid"},
      {addrOf("0.0.0.0:4000"), platform::net::Addr::Tcp(*platform::net::AddrPort::Parse("0.0.0.0:1080")),
       "socks5 UDP bind address is unspecified"},
      {addrOf("0.0.0.0:4000"), platform::net::Addr::Named("pipe", "x"),
       "socks5 proxy remote address has unexpected type pipe"},
  };
  for (auto& c : cases) {
    auto r = socks5RelayAddr(c.bound, c.proxy);
    // One column serves both outcomes: the relay's text on success, else the error's.
    EXPECT_EQ(r.ok() ? r->String() : r.error().Text(), c.want) << c.bound.String();
  }
}

TEST(MieruSocks5, RelayDatagramParsing) {
  // The 6-byte input fails the length check at once, while the 7-byte one passes it and runs out
  // inside the address. The name a.bc makes a header of 3 + 1 + 1 + 4 + 2 = 11 bytes, leaving "x"
  // as payload.
  struct Case {
    std::string in;
    std::string want;  // payload or error
  } cases[] = {
      {bin({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}) + "answer", "answer"},
      {bin({0, 0, 0, 3, 4}) + "a.bc" + bin({0, 53}) + "x", "x"},
      {bin({0, 0, 0, 1, 127, 0}), "NO ENOUGH DATA"},
      {bin({0, 0, 0, 1, 127, 0, 0}), "NO ENOUGH DATA"},
      {bin({0, 0, 0, 3, 200, 1, 2, 3}), "NO ENOUGH DATA"},
      {bin({0, 1, 0, 1, 127, 0, 0, 1, 0, 53}), "INVALID ARGUMENT"},
      {bin({0, 0, 1, 1, 127, 0, 0, 1, 0, 53}), "UNSUPPORTED"},
      {bin({0, 0, 0, 9, 127, 0, 0, 1, 0, 53}), "unrecognized address type"},
  };
  for (auto& c : cases) {
    auto r = parseSocks5UDPDatagram(runtime::AsBytes(c.in));
    EXPECT_EQ(r.ok() ? std::string(r->Payload.begin(), r->Payload.end()) : r.error().Text(), c.want);
  }
}

// A UDP ASSOCIATE whose reply names a relay socket of the test: what the
// relay sends arrives with the association's destination as its source,
// anyone else's datagram is dropped, and writes reach the relay framed.
TEST(MieruSocks5, UdpAssociationUsesOnlyTheRelay) {
  // Bound before the script is written, because the proxy's reply has to contain this port.
  auto relay = platform::net::ListenUdp(*platform::net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(relay.ok());
  // Sent in the reply as two bytes, high byte first; 4000 would be 15 and 160. The client's own
  // port cannot be known in advance, so the script reads those two bytes without comparing them.
  const uint16_t rport = (*relay)->LocalAddr().addrPort.port;
  // The request names the client's own UDP socket (127.0.0.1, some port).
  ScriptedPeer peer({{Expect(bin({5, 1, 0})), Send(bin({5, 0})), Expect(bin({5, 3, 0, 1, 127, 0, 0, 1})),
                      [](PeerSession& s) { return s.ReadN(2).has_value(); },
                      Send(bin({5, 0, 0, 1, 0, 0, 0, 0, rport >> 8, rport & 0xFF})), Hang()}});
  auto d = dialerFor(peer, std::nullopt);
  auto pc = d.ListenPacket(runtime::Background(), "udp", "", "127.0.0.1:53");
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto* cpc = dynamic_cast<clientPacketConn*>(pc->get());
  ASSERT_NE(cpc, nullptr);
  EXPECT_EQ(cpc->RelayAddr().String(), "127.0.0.1:" + std::to_string(rport));

  ASSERT_FALSE((*pc)->WriteTo(runtime::AsBytes("question"), platform::net::Addr{}).err);
  uint8_t buf[256];
  auto got = (*relay)->ReadFrom(buf);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got.n), bin({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}) + "question");
  // The client's UDP socket as the relay sees it; the relay and the stranger both send there.
  const auto client = got.addr;

  auto stranger = platform::net::ListenUdp(*platform::net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(stranger.ok());
  const std::string framed = bin({0, 0, 0, 1, 9, 9, 9, 9, 0, 7});
  // Sent ahead of the real answer and correctly framed, so only the sender check can keep "forged"
  // out of the read below.
  ASSERT_FALSE((*stranger)->WriteTo(runtime::AsBytes(framed + "forged"), client).err);
  ASSERT_FALSE((*relay)->WriteTo(runtime::AsBytes(framed + "answer"), client).err);
  (*pc)->SetReadDeadline(runtime::DeadlineAfter(5s));
  auto r = (*pc)->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "answer");
  EXPECT_EQ(r.addr.String(), "127.0.0.1:53");

  ASSERT_FALSE((*relay)->WriteTo(runtime::AsBytes(framed + "too long"), client).err);
  // Three bytes cannot hold the 8-byte payload, and the read must fail instead of returning a
  // cut-off one.
  auto shortRead = (*pc)->ReadFrom(std::span(buf, 3));
  EXPECT_TRUE(runtime::Is(shortRead.err, runtime::ErrShortBuffer)) << shortRead.err.Text();
  EXPECT_FALSE((*pc)->Close());
}

TEST(MieruSocks5, DialerRefusesWhatItCannotDo) {
  ClientDialer d;
  EXPECT_EQ(d.DialContext(runtime::Background(), "tcp", "1.2.3.4:5").error().Text(), "socks5 proxy address is empty");
  d.ProxyAddress = "127.0.0.1:1";
  EXPECT_EQ(d.ListenPacket(runtime::Background(), "udp", "", "1.2.3.4:5").error().Text(),
            "socks5 UDP ASSOCIATE is disabled");
  d.Socks5UDPAssociate = true;
  // The text has no port, so ListenPacket rejects it while parsing, ahead of the dial.
  EXPECT_NE(d.ListenPacket(runtime::Background(), "udp", "", "nowhere").error().Text().find(
                "parse remote address failed"),
            std::string::npos);
  // DialContext takes only the tcp names; datagrams go through ListenPacket.
  EXPECT_FALSE(d.DialContext(runtime::Background(), "udp", "1.2.3.4:5").ok());
}

}  // namespace
}  // namespace zantor::protocol::mieru::socks5
