#include "component/dialer/dialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "component/dialer/dialer_testutil.h"
#include "component/dialer/tfo.h"
#include "log/log.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/udp.h"
#include "runtime/clock.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace zantor::component::dialer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_shared<StubResolver>();
    resolver::SetSystemResolver(stub_);
    ln_ = *net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    port_ = std::to_string(ln_->Addr().port);
  }
  void TearDown() override {
    resolver::SetSystemResolver(nullptr);
    SetTcpConcurrent(false);
    ln_->Close();
  }
  std::string at(const char* host) const { return net::JoinHostPort(host, port_); }

  std::shared_ptr<StubResolver> stub_;
  std::shared_ptr<net::TcpListener> ln_;
  std::string port_;
  Context ctx_;
};

TEST_F(DialerTest, DialsLoopbackWithKeepAlive) {
  auto c = DialContext(ctx_, "tcp", at("127.0.0.1"));
  ASSERT_TRUE(c) << c.error().Text();
  auto server = ln_->Accept();
  ASSERT_TRUE(server);
  ASSERT_FALSE((*c)->Write(runtime::AsBytes("ping")).err);
  uint8_t buf[4];
  ASSERT_FALSE(runtime::ReadFull(**server, buf).err);
  EXPECT_EQ(std::string(buf, buf + 4), "ping");

  int fd = fdOf(*c);
  auto get = [fd](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
  };
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 9);
}

TEST_F(DialerTest, NamesResolveToIPv4Only) {
  stub_->v4["stub.example"] = {ip("127.0.0.1")};
  stub_->v6["stub.example"] = {ip("::1")};
  auto c = DialContext(ctx_, "tcp", at("stub.example"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr().addrPort.ip.String(), "127.0.0.1");
  EXPECT_EQ(stub_->v4Calls.load(), 1);
  EXPECT_EQ(stub_->bothCalls.load(), 0);
}

TEST_F(DialerTest, FailureTexts) {
  stub_->v4["empty.example"] = {};
  struct Case {
    const char* network;
    std::string address;
    std::vector<Option> options;
    const char* want;
  } cases[] = {
      {"tcp", "[2001:db8::1]:443", {}, "dns resolve failed: ip version error"},
      {"tcp", "stub.example:443", {WithOnlySingleStack(false)}, "dns resolve failed: ipv6 disabled"},
      {"tcp", "[::ffff:127.0.0.1]:443", {WithOnlySingleStack(false)}, "dns resolve failed: ipv6 disabled"},
      {"sctp", at("127.0.0.1"), {}, "invalided network stack"},
      {"tcp", "empty.example:443", {}, "no ip address"},
      {"tcp", "127.0.0.1", {}, "address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = DialContext(ctx_, c.network, c.address, c.options);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().Text(), c.want) << c.network << " " << c.address;
  }
}

TEST_F(DialerTest, NetworkOptionRewritesTheNetwork) {
  std::string seen;
  auto spy = std::make_shared<NetDialerFunc>([&](const Context&, std::string_view n, std::string_view a) {
    seen = std::string(n) + " " + std::string(a);
    return Result<ConnPtr>(Error::New("spied"));
  });
  struct Case {
    const char* network;
    int only;  // 0: none, 4, 6
    const char* address;
    const char* want;
  } cases[] = {
      {"tcp", 4, "127.0.0.1:1", "tcp4 127.0.0.1:1"},
      {"sctp", 4, "127.0.0.1:1", "udp4 127.0.0.1:1"},  // rewritten instead of refused
      {"tcp", 0, "[::ffff:127.0.0.1]:1", "tcp 127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    std::vector<Option> opts = {WithNetDialer(spy)};
    if (c.only) opts.push_back(WithOnlySingleStack(c.only == 4));
    seen.clear();
    auto r = DialContext(ctx_, c.network, c.address, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "spied");
    EXPECT_EQ(seen, c.want);
  }
}

TEST_F(DialerTest, SerialDialTriesInOrderAndJoinsErrors) {
  // Nothing listens on 127.0.0.2 and 127.0.0.3 at this port.
  stub_->v4["three.example"] = {ip("127.0.0.2"), ip("127.0.0.3"), ip("127.0.0.1")};
  auto c = DialContext(ctx_, "tcp", at("three.example"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr().addrPort.ip.String(), "127.0.0.1");

  stub_->v4["refused.example"] = {ip("127.0.0.2"), ip("127.0.0.3"), ip("127.0.0.4")};
  auto r = DialContext(ctx_, "tcp", at("refused.example"));
  ASSERT_FALSE(r);
  std::string text = r.error().Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.find("dial tcp4 127.0.0.2:"), std::string::npos);  // the network is as given
  EXPECT_NE(text.find("dial tcp 127.0.0.2:" + port_ + ": connect: "), std::string::npos)
      << "[" << text << "]";
  EXPECT_LT(text.find("127.0.0.2"), text.find("127.0.0.4"));
}

// All at once: the address that never answers does not hold up the one
// that does, and its late connection is closed by its own task.
TEST_F(DialerTest, ParallelDialClosesTheLateConnection) {
  FullListener silent("127.0.0.2:0");
  std::string port = std::to_string(silent.ln->Addr().port);
  auto good = *net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:" + port));
  stub_->v4["two.example"] = {ip("127.0.0.2"), ip("127.0.0.1")};
  SetTcpConcurrent(true);
  auto c = DialContext(ctx_, "tcp", "two.example:" + port);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr().addrPort.ip.String(), "127.0.0.1");

  silent.Drain();  // the dropped SYN is retried and now answered
  auto late = silent.ln->Accept();
  ASSERT_TRUE(late);
  (*late)->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(10)));  // left open: fails, not hangs
  uint8_t b;
  auto r = (*late)->Read({&b, 1});
  EXPECT_TRUE(Is(r.err, runtime::ErrEOF) || r.err.Text().find("reset") != std::string::npos) << r.err.Text();
  good->Close();
}

// A connection that only records whether it was closed.
class FakeConn : public net::Conn {
 public:
  explicit FakeConn(std::string to) : to_(std::move(to)) {}
  runtime::IoResult Read(std::span<uint8_t>) override { return {0, runtime::ErrEOF}; }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  Error Close() override {
    closed = true;
    return {};
  }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return Addr::Named("fake", to_); }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
  std::atomic<bool> closed{false};

 private:
  std::string to_;
};

// The family race, driven through a dialer of our own on the runtime's
// manual clock: each address answers when the test has moved time past its
// delay, with a connection or a refusal.
class RaceTest : public DialerTest {
 protected:
  struct Plan {
    int delayMs;
    bool ok;
  };
  void SetUp() override {
    DialerTest::SetUp();
    resolver::SetDisableIPv6(false);
    stub_->v4["race.example"] = {ip("10.0.0.1")};
    stub_->v6["race.example"] = {ip("2001:db8::1")};
  }
  void TearDown() override {
    resolver::SetDisableIPv6(true);
    DialerTest::TearDown();
  }
  NetDialerPtr planned(std::map<std::string, Plan> plans) {
    return std::make_shared<NetDialerFunc>(
        [this, plans](const Context&, std::string_view, std::string_view address) -> Result<ConnPtr> {
          const Plan& p = plans.at(std::string(address));
          ++started_;
          // The manual clock stands still until the test moves it, so every
          // delay counts from the same start.
          runtime::Signal never;
          never.Wait(start_ + std::chrono::milliseconds(p.delayMs));
          if (!p.ok) {
            ++answered_;
            return Error::New("refused " + std::string(address));
          }
          auto c = std::make_shared<FakeConn>(std::string(address));
          {
            std::lock_guard lk(mu_);
            made_.push_back(c);
          }
          ++answered_;
          return ConnPtr(c);
        });
  }
  std::shared_ptr<FakeConn> made(const std::string& to) {
    std::lock_guard lk(mu_);
    for (auto& c : made_) {
      if (c->RemoteAddr().name == to) return c;
    }
    return nullptr;
  }
  // Runs the dial on a thread of its own while the test moves time.
  void dial(NetDialerPtr d, std::vector<Option> opts) {
    netDialer_ = d;
    opts.push_back(WithNetDialer(std::move(d)));
    // The options go to the dial's thread whole: nothing here holds the
    // dialer any longer (see waitTaken).
    dialer_ = std::thread([this, opts = std::move(opts)] {
      dialerId_ = platform::net::nettest::ThreadId();
      result_ = DialContext(ctx_, "tcp", "race.example:443", opts);
      done_ = true;
    });
    // Both racers are dialling: the race's first tick is set. Once the race
    // waits for their answers, the dialer is held by the dial and by each
    // racer (what started a racer has let go of its copies by then).
    waitFor([&] { return started_.load() == 2; }, "both racers");
    EXPECT_TRUE(platform::net::nettest::Blocked(dialerId_, "the race waiting for its racers"));
    racingHolds_ = netDialer_.use_count();
  }
  // Waits until the race has taken n answers. The answers are handed over
  // hand to hand, and a racer lets go of what it captured (the options,
  // with the dialer) only once the race has taken its answer: each answer
  // taken leaves the dialer held once less than while both raced.
  void waitTaken(long n) {
    waitFor([&] { return netDialer_.use_count() <= racingHolds_ - n; }, "the race to take the answer");
  }
  Result<ConnPtr> finish() {
    dialer_.join();
    return result_;
  }
  static void waitFor(const std::function<bool()>& cond, const char* what) {
    ASSERT_TRUE(platform::net::nettest::Eventually(cond, what));
  }

  runtime::ManualClock clock_;
  const runtime::TimePoint start_ = clock_.Now();
  std::atomic<int> started_{0}, answered_{0};
  std::atomic<bool> done_{false};
  std::atomic<pid_t> dialerId_{0};
  std::weak_ptr<NetDialer> netDialer_;
  long racingHolds_ = 0;
  std::thread dialer_;
  Result<ConnPtr> result_ = Error::New("not dialled");
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeConn>> made_;
};

TEST_F(RaceTest, PreferredFamilyWinsAtOnceAndTheOtherIsClosedLate) {
  dial(planned({{"10.0.0.1:443", {100, true}}, {"[2001:db8::1]:443", {50, true}}}), {WithPreferIPv4()});
  clock_.Advance(50ms);  // IPv6 answers first and is held back
  waitFor([&] { return answered_.load() == 1; }, "the IPv6 answer");
  clock_.Advance(50ms);  // IPv4, the preferred family, answers before the tick
  auto c = finish();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr().name, "10.0.0.1:443");
  EXPECT_FALSE(made("10.0.0.1:443")->closed);
  EXPECT_TRUE(made("[2001:db8::1]:443")->closed);  // held back, then let go
}

TEST_F(RaceTest, OtherFamilyWinsAtTheTick) {
  dial(planned({{"10.0.0.1:443", {1000, true}}, {"[2001:db8::1]:443", {50, true}}}), {WithPreferIPv4()});
  clock_.Advance(50ms);
  // The race holds the IPv6 answer before the clock moves on: taken after
  // the tick, it would wait for the next one.
  waitTaken(1);
  clock_.Advance(249ms);
  // Not before the tick: the race has looked at the clock and waits on.
  EXPECT_TRUE(platform::net::nettest::Blocked(dialerId_, "the race waiting for its tick"));
  EXPECT_FALSE(done_.load());
  clock_.Advance(1ms);
  auto c = finish();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr().name, "[2001:db8::1]:443");
  // The IPv4 racer goes on and closes what it gets after the race is over.
  clock_.Advance(700ms);
  waitFor([&] { return made("10.0.0.1:443") != nullptr; }, "the late IPv4 connection");
  auto late = made("10.0.0.1:443");
  waitFor([&] { return late->closed.load(); }, "the late connection's close");
}

TEST_F(RaceTest, BothFailLastFailureFirstWithoutPreference) {
  dial(planned({{"10.0.0.1:443", {20, false}}, {"[2001:db8::1]:443", {80, false}}}), {});
  clock_.Advance(20ms);
  // The race takes the first refusal before the second comes.
  waitTaken(1);
  clock_.Advance(60ms);
  auto c = finish();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "connect failed: refused [2001:db8::1]:443\n"
            "connect failed: refused 10.0.0.1:443");
}

// A racer that cannot be started is a failed racer: the other still wins,
// and with none started the dial fails at once instead of waiting.
TEST_F(RaceTest, RacersThatCannotStartFailTheirFamily) {
  auto d = planned({{"10.0.0.1:443", {0, true}}, {"[2001:db8::1]:443", {0, true}}});
  runtime::detail::FailNextGoForTesting(1);  // the IPv4 racer
  auto c = DialContext(ctx_, "tcp", "race.example:443", {WithNetDialer(d), WithPreferIPv4()});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr().name, "[2001:db8::1]:443");

  runtime::detail::FailNextGoForTesting(2);
  c = DialContext(ctx_, "tcp", "race.example:443", {WithNetDialer(d)});
  ASSERT_FALSE(c);
  EXPECT_TRUE(runtime::Is(c.error(), runtime::ErrNoTask)) << c.error().Text();
}

TEST_F(DialerTest, InterfaceBinding) {
  // A destination on loopback is never bound, even with an interface named.
  auto c = DialContext(ctx_, "tcp", at("127.0.0.1"), {WithInterface("lo")});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(boundDevice(fdOf(*c)), "");

  auto missing = DialContext(ctx_, "tcp", at("127.0.0.1"), {WithInterface("nosuch0")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "interface not found");

  auto pc = ListenPacket(ctx_, "udp", "", {}, {WithInterface("lo")});
  ASSERT_TRUE(pc) << pc.error().Text();
  EXPECT_EQ(boundDevice(dynamic_cast<net::SyscallConn&>(**pc).Fd()), "lo");
  (*pc)->Close();

  // A packet socket whose peer is on loopback is not bound at all.
  auto toLoop =
      ListenPacket(ctx_, "udp", "", *net::AddrPort::Parse("127.0.0.1:53"), {WithInterface("nosuch0")});
  ASSERT_TRUE(toLoop) << toLoop.error().Text();
  EXPECT_EQ(boundDevice(dynamic_cast<net::SyscallConn&>(**toLoop).Fd()), "");
  (*toLoop)->Close();

  auto bad = ListenPacket(ctx_, "udp", "", {}, {WithInterface("nosuch0")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "interface not found");
}

TEST_F(DialerTest, ListenPacketWithReuse) {
  auto a = ListenPacket(ctx_, "udp4", "127.0.0.1:0", {}, {WithAddrReuse(true)});
  ASSERT_TRUE(a) << a.error().Text();
  std::string addr = (*a)->LocalAddr().String();
  auto b = ListenPacket(ctx_, "udp4", addr, {}, {WithAddrReuse(true)});
  ASSERT_TRUE(b) << b.error().Text();
  auto taken = ListenPacket(ctx_, "udp4", addr, {});  // without reuse the port is busy
  EXPECT_FALSE(taken);
}

TEST_F(DialerTest, LookupLocalAddrFromIfaceName) {
  struct Case {
    const char* network;
    const char* want;
  } cases[] = {
      {"tcp4", "tcp 127.0.0.1:80"},
      {"udp", "udp 127.0.0.1:80"},
      {"ip4", "addr not found"},
  };
  for (const auto& c : cases) {
    auto a = LookupLocalAddrFromIfaceName("lo", c.network, std::nullopt, 80);
    EXPECT_EQ(a ? a->network + " " + a->String() : a.error().Text(), c.want) << c.network;
  }
  EXPECT_EQ(LookupLocalAddrFromIfaceName("nosuch0", "tcp", std::nullopt, 0).error().Text(),
            "interface not found");
}

TEST_F(DialerTest, MultipathFallsBackToTcpWhenRefused) {
  auto c = DialContext(ctx_, "tcp", at("127.0.0.1"), {WithMPTCP(true)});
  ASSERT_TRUE(c) << c.error().Text();
  int proto = 0;
  socklen_t len = sizeof proto;
  ASSERT_EQ(getsockopt(fdOf(*c), SOL_SOCKET, SO_PROTOCOL, &proto, &len), 0);
  // Multipath where the kernel offers it, plain TCP otherwise; either way
  // the connection carries data to a plain TCP server.
  EXPECT_TRUE(proto == IPPROTO_MPTCP || proto == IPPROTO_TCP) << proto;
  auto server = ln_->Accept();
  ASSERT_TRUE(server);
  ASSERT_FALSE((*c)->Write(runtime::AsBytes("x")).err);
  uint8_t b;
  EXPECT_FALSE((*server)->Read({&b, 1}).err);
}

TEST_F(DialerTest, RoutingMarkWarnsOnceAndDialsUnmarked) {
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  log::SetOutput(nullptr);
  for (int i = 0; i < 2; ++i) {
    auto c = DialContext(ctx_, "tcp", at("127.0.0.1"), {WithRoutingMark(7)});
    ASSERT_TRUE(c) << c.error().Text();
  }
  std::vector<std::string> warnings;
  log::Event e;
  while ((*sub)->Recv(e, runtime::DeadlineAfter(std::chrono::milliseconds(200))) == runtime::ChanStatus::Ok) {
    if (e.LogLevel == log::LogLevel::Warning) warnings.push_back(e.Payload);
  }
  log::Unsubscribe(*sub);
  EXPECT_EQ(warnings,
            std::vector<std::string>{"Routing mark on socket is not supported on current platform"});
}

TEST_F(DialerTest, DialerRecordReappliesItsOptions) {
  Dialer d = NewDialer({WithInterface("nosuch0")});
  EXPECT_EQ(d.DialContext(ctx_, "tcp", at("127.0.0.1")).error().Text(), "interface not found");
  Dialer plain = NewDialer({WithInterface("nosuch0"), WithOption(option{})});  // a later option wins
  EXPECT_TRUE(plain.DialContext(ctx_, "tcp", at("127.0.0.1")));
}

TEST_F(DialerTest, FastOpenConnectsOnFirstWrite) {
  auto c = DialContext(ctx_, "tcp", at("127.0.0.1"), {WithTFO(true)});
  ASSERT_TRUE(c) << c.error().Text();
  auto* tfo = dynamic_cast<tfoConn*>(c->get());
  ASSERT_NE(tfo, nullptr);
  EXPECT_TRUE(tfo->NeedHandshake());
  EXPECT_EQ(tfo->Upstream(), nullptr);
  // Nothing has been sent: no connection is waiting.
  ln_->SetDeadline(runtime::DeadlineAfter(std::chrono::milliseconds(100)));
  EXPECT_TRUE(Is(ln_->Accept().error(), runtime::ErrDeadlineExceeded));
  ln_->SetDeadline(runtime::kNoDeadline);

  std::vector<uint8_t> hello(517, 'h');
  auto w = (*c)->Write(hello);
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, 517u);
  EXPECT_FALSE(tfo->NeedHandshake());
  EXPECT_TRUE(tfo->ReaderReplaceable());
  auto server = ln_->Accept();
  ASSERT_TRUE(server);
  std::vector<uint8_t> got(517);
  ASSERT_FALSE(runtime::ReadFull(**server, got).err);
  EXPECT_EQ(got, hello);
  ASSERT_FALSE((*server)->Write(runtime::AsBytes("ok")).err);
  uint8_t buf[2];
  ASSERT_FALSE(runtime::ReadFull(**c, buf).err);
  EXPECT_EQ((*c)->RemoteAddr().addrPort.port, ln_->Addr().port);
}

TEST_F(DialerTest, FastOpenCloseAndRefusal) {
  auto c = DialContext(ctx_, "tcp", at("127.0.0.1"), {WithTFO(true)});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->LocalAddr(), Addr::Tcp({}));
  // A read before any write waits for the connection; a close ends it.
  const std::atomic<pid_t> reader{platform::net::nettest::ThreadId()};
  std::thread closer([conn = *c, &reader] {
    EXPECT_TRUE(platform::net::nettest::Blocked(reader, "the read"));
    conn->Close();
  });
  uint8_t b;
  EXPECT_TRUE(Is((*c)->Read({&b, 1}).err, ErrClosedPipe));
  closer.join();
  EXPECT_EQ((*c)->Write(runtime::AsBytes("x")).err.Text(), "io: read/write on closed pipe");

  // A refused connect is the first write's error; nothing counts as written.
  auto refused = DialContext(ctx_, "tcp", "127.0.0.2:" + port_, {WithTFO(true)});
  ASSERT_TRUE(refused);
  auto w = (*refused)->Write(runtime::AsBytes("x"));
  EXPECT_EQ(w.n, 0u);
  auto* errno_ = runtime::As<runtime::ErrnoDetail>(w.err);
  ASSERT_NE(errno_, nullptr) << w.err.Text();
  EXPECT_EQ(errno_->code, ECONNREFUSED);
}

TEST_F(DialerTest, FastOpenReadEndsWithTheDialContext) {
  runtime::ManualClock clock;
  auto c = DialContext(ctx_, "tcp", at("127.0.0.1"), {WithTFO(true)});
  ASSERT_TRUE(c);
  runtime::IoResult r;
  std::thread reader([&, conn = *c] {
    uint8_t b;
    r = conn->Read({&b, 1});
  });
  clock.Advance(kTFODialTimeout);  // the dial context's five seconds
  reader.join();
  EXPECT_TRUE(Is(r.err, runtime::ErrUnexpectedEOF)) << r.err.Text();
  EXPECT_TRUE((*c)->Write(runtime::AsBytes("late")).err);
}

TEST_F(DialerTest, UdpDial) {
  auto peer = *net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  auto c = DialContext(ctx_, "udp", peer->LocalAddr().String());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_FALSE((*c)->Write(runtime::AsBytes("dgram")).err);
  uint8_t buf[16];
  auto r = peer->ReadFrom(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, buf + r.n), "dgram");
}

}  // namespace
}  // namespace zantor::component::dialer
