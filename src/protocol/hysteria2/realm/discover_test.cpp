#include "protocol/hysteria2/realm/discover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/net/nettest/wait.h"
#include "platform/net/udp.h"
#include "protocol/hysteria2/realm/fake_stun_test.h"
#include "protocol/hysteria2/realm/stun/stun.h"
#include "runtime/clock.h"

namespace {

namespace realm = zantor::protocol::hysteria2::realm;
namespace stun = zantor::protocol::hysteria2::realm::stun;
using zantor::protocol::hysteria2::realm::realmtest::FakeStun;
using zantor::protocol::hysteria2::realm::realmtest::StunAnswer;
namespace net = zantor::platform::net;
using zantor::runtime::Background;
using zantor::runtime::Error;
using zantor::runtime::Result;

std::string listOf(const std::vector<net::AddrPort>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a.String();
  return s;
}

TEST(ResolveSTUNServers, KeepsTheWantedFamiliesInOrderAndRefusesBadPorts) {
  realm::Resolver resolver = [](const zantor::runtime::Context&, const std::string& host, bool v4,
                                bool v6) -> Result<std::vector<net::IP>> {
    if (host == "broken.test") return Error::New("no such host");
    std::vector<net::IP> out;
    if (v4) out.push_back(net::IP::V4(192, 0, 2, 1));
    if (v6) out.push_back(*net::IP::Parse("2001:db8::1"));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    bool v4, v6;
    std::string want;  // the list, or the error text
  } cases[] = {
      {"IPv4 literal, default port", {"198.51.100.7"}, true, false, "198.51.100.7:3478"},
      {"IPv4 literal, IPv6 wanted", {"198.51.100.7"}, false, true, "no STUN servers resolved"},
      {"mapped IPv4 counts as IPv4", {"[::ffff:198.51.100.7]:19302"}, true, false, "198.51.100.7:19302"},
      {"bare IPv6 literal", {"2001:db8::7"}, true, true, "[2001:db8::7]:3478"},
      {"name, both families, order kept", {"stun.test:5349", "203.0.113.9:1"}, true, true,
       "192.0.2.1:5349 [2001:db8::1]:5349 203.0.113.9:1"},
      {"bad port", {"stun.test:abc"}, true, false, "resolve STUN port: abc: invalid syntax"},
      {"port out of range", {"stun.test:65536"}, true, false, "resolve STUN port: 65536: value out of range"},
      {"port 0", {"stun.test:0"}, true, false, "resolve STUN port: 0: value out of range"},
      {"name fails", {"198.51.100.7", "broken.test:3478"}, true, false,
       "resolve STUN server: broken.test:3478: no such host"},
  };
  for (const auto& c : cases) {
    auto r = realm::ResolveSTUNServers(Background(), c.servers, resolver, c.v4, c.v6);
    EXPECT_EQ(r.ok() ? listOf(*r) : r.error().Text(), c.want) << c.name;
  }
  auto none = realm::ResolveSTUNServers(Background(), {"198.51.100.7"}, nullptr, true, true);
  EXPECT_EQ(none.error().Text(), "realm: resolver is required");
}

// The client's socket, counting what it sent and the datagrams it read.
class CountingConn final : public net::PacketConn {
 public:
  explicit CountingConn(net::PacketConnPtr inner) : inner_(std::move(inner)) {}
  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    auto r = inner_->ReadFrom(p);
    if (!r.err) ++reads;
    return r;
  }
  zantor::runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& a) override {
    auto w = inner_->WriteTo(p, a);
    if (!w.err) ++writes;
    return w;
  }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetReadDeadline(zantor::runtime::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(zantor::runtime::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  std::atomic<int> writes{0}, reads{0};

 private:
  net::PacketConnPtr inner_;
};

// Runs Discover on a clock the test moves, so that its 0.5, 2 and 4 s
// windows pass at once. Time moves only while nothing is under way: every
// request the client sent has reached its server and every answer a server
// sent has been read, so a slow machine cannot let a window close on an
// answer still in flight.
Result<std::vector<net::AddrPort>> discoverOnManualClock(const net::PacketConnPtr& conn,
                                                         const std::vector<const FakeStun*>& fakes) {
  Result<std::vector<net::AddrPort>> r = Error::New("not run");
  std::atomic<bool> done{false};
  zantor::runtime::ManualClock clock;
  auto counting = std::make_shared<CountingConn>(conn);
  std::vector<net::AddrPort> servers;
  for (const auto* f : fakes) servers.push_back(f->Addr());
  std::thread t([&] {
    r = realm::Discover(Background(), counting, servers);
    done = true;
  });
  auto settled = [&] {
    // Handled before answers: a request counts as handled only once its
    // answer has gone.
    int handled = 0, answers = 0;
    for (const auto* f : fakes) handled += f->Handled();
    for (const auto* f : fakes) answers += f->Answers();
    return counting->writes == handled && counting->reads == answers;
  };
  // An exchange that never settles fails the test once; time then moves
  // on regardless, so Discover still ends.
  bool waitForQuiet = true;
  while (!done) {
    if (waitForQuiet) {
      waitForQuiet = static_cast<bool>(
          zantor::platform::net::nettest::Eventually([&] { return done || settled(); }, "the exchanges in flight"));
      EXPECT_TRUE(waitForQuiet) << "an exchange stayed under way";
    }
    if (!done) clock.Advance(std::chrono::milliseconds(50));
  }
  t.join();
  return r;
}

TEST(Discover, AnswersWindowsAndRetries) {
  auto pub = *net::AddrPort::Parse("203.0.113.50:40000");
  auto other = *net::AddrPort::Parse("203.0.113.50:40001");
  auto always = [](int) { return StunAnswer::Xor; };
  {
    // Two servers seeing the same address give it once.
    FakeStun a(always, pub), b(always, pub);
    auto conn = *net::ListenUdp({net::IP::V4(127, 0, 0, 1), 0});
    auto r = discoverOnManualClock(conn, {&a, &b});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(listOf(*r), pub.String());
    EXPECT_EQ(a.Requests() + b.Requests(), 2);
  }
  {
    // MAPPED-ADDRESS only: no address, and the server is not asked again;
    // a first request lost: the second window's answer counts.
    FakeStun mappedOnly([](int) { return StunAnswer::MappedOnly; }, pub);
    FakeStun lateOne([](int n) { return n == 1 ? StunAnswer::None : StunAnswer::Xor; }, other);
    auto conn = *net::ListenUdp({net::IP::V4(127, 0, 0, 1), 0});
    auto r = discoverOnManualClock(conn, {&mappedOnly, &lateOne});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(listOf(*r), other.String());
    EXPECT_EQ(mappedOnly.Requests(), 1);
    EXPECT_EQ(lateOne.Requests(), 2);
  }
  {
    // A server that never answers is asked three times.
    FakeStun silent([](int) { return StunAnswer::None; }, pub);
    auto conn = *net::ListenUdp({net::IP::V4(127, 0, 0, 1), 0});
    auto r = discoverOnManualClock(conn, {&silent});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "no STUN responses received");
    EXPECT_EQ(silent.Requests(), 3);
    // The read deadline was cleared: a read now waits for data.
    (void)conn->WriteTo(std::vector<uint8_t>{1}, net::Addr::Udp(conn->LocalAddr().addrPort));
    std::vector<uint8_t> buf(8);
    EXPECT_FALSE(conn->ReadFrom(buf).err);
  }
}

TEST(Discover, Failures) {
  auto conn = *net::ListenUdp({net::IP::V4(127, 0, 0, 1), 0});
  EXPECT_EQ(realm::Discover(Background(), conn, {}).error().Text(), "no STUN servers");

  // A cancelled context ends the attempts with its error.
  auto [ctx, cancel] = zantor::runtime::WithCancel(Background());
  cancel();
  EXPECT_EQ(realm::Discover(ctx, conn, {*net::AddrPort::Parse("127.0.0.1:9")}).error().Text(), "context canceled");

  // A closed socket: the send fails, then the socket itself ends the call.
  conn->Close();
  auto r = realm::Discover(Background(), conn, {*net::AddrPort::Parse("127.0.0.1:9")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "set read deadline: use of closed network connection");
}

}  // namespace
