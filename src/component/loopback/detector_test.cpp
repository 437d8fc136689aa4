/*
 * Drives a detector through its handle: an endpoint is registered by wrapping a connection or
 * packet socket, requests with chosen sources are checked, and after the wrapper is closed a
 * refused request is checked again. Real loopback sockets supply the endpoints where the kernel
 * picks the port; a stub connection supplies one where the form of the address matters. The last
 * case depends on a switch read once per process, so its checks run in child processes.
 */
#include "component/loopback/detector.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "component/dialer/dialer.h"
#include "constant/constanttest/engine_conn.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"

namespace zantor::component::loopback {
namespace {

namespace net = platform::net;
using runtime::Error;
using constant::constanttest::NewEngineConn;
using constant::constanttest::NewEnginePacketConn;

// SetRemoteAddress returns an empty error on success, so a dst that does not parse fails here and
// not as a puzzling result of the check under test.
constant::Metadata request(const net::AddrPort& src, const std::string& dst) {
  constant::Metadata m;
  m.SrcIP = src.ip;
  m.SrcPort = src.port;
  EXPECT_FALSE(m.SetRemoteAddress(dst));
  return m;
}

// The engine dials its own listener; the listener's side of that connection
// comes back as a new request whose source is the dialled connection's
// local endpoint.
TEST(Detector, RefusesADialToItsOwnOpenEndpoint) {
  Detector d = NewDetector();
  ASSERT_TRUE(d);
  auto ln = *net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  auto dialled = component::dialer::DialContext(runtime::Background(), "tcp", ln->Addr().String());
  ASSERT_TRUE(dialled) << dialled.error().Text();
  // The registration is removed by the wrapper's close callback, so the test keeps c and closes
  // that, not the dialled connection under it.
  constant::ConnPtr c = d.NewConn(NewEngineConn(*dialled));
  auto inbound = *ln->Accept();

  constant::Metadata back = request(inbound->RemoteAddr().addrPort, ln->Addr().String());
  Error err = d.CheckConn(back);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrReject));
  EXPECT_EQ(err.Text(), "reject loopback connection to: " + ln->Addr().String());

  constant::Metadata other = request(*net::AddrPort::Parse("127.0.0.1:1"), ln->Addr().String());
  EXPECT_FALSE(d.CheckConn(other));
  EXPECT_FALSE(d.CheckConn(constant::Metadata{}));  // no source at all

  c->Close();
  EXPECT_FALSE(d.CheckConn(back));
}

// A connection that reports an IPv4-mapped local address.
class MappedConn : public net::Conn {
 public:
  runtime::IoResult Read(std::span<uint8_t>) override { return {0, runtime::ErrEOF}; }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override {
    return net::Addr::Tcp(*net::AddrPort::Parse("[::ffff:127.0.0.1]:4321"));
  }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

TEST(Detector, MappedLocalAddressMatchesPlainIPv4Source) {
  Detector d = NewDetector();
  constant::ConnPtr c = d.NewConn(NewEngineConn(std::make_shared<MappedConn>()));
  // Both spellings must find the one registration, which needs the address brought to a common
  // form on registering and on checking.
  EXPECT_TRUE(Is(d.CheckConn(request(*net::AddrPort::Parse("127.0.0.1:4321"), "example.com:80")), ErrReject));
  EXPECT_TRUE(Is(d.CheckConn(request(*net::AddrPort::Parse("[::ffff:127.0.0.1]:4321"), "example.com:80")),
                 ErrReject));
  c->Close();
}

TEST(Detector, PacketSocketsByPortFromLocalSourcesOnly) {
  Detector d = NewDetector();
  auto udp = *net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  uint16_t port = udp->LocalAddr().addrPort.port;
  constant::PacketConnPtr pc = d.NewPacketConn(NewEnginePacketConn(udp));
  // Both sources carry the registered port, so the address alone decides: a distant host may use
  // the same port number by chance.
  net::AddrPort loop{*net::IP::Parse("127.0.0.1"), port};
  net::AddrPort outside{*net::IP::Parse("203.0.113.5"), port};  // not an address of this machine
  EXPECT_TRUE(Is(d.CheckPacketConn(request(loop, "example.com:53")), ErrReject));
  EXPECT_FALSE(d.CheckPacketConn(request(outside, "example.com:53")));
  pc->Close();
  EXPECT_FALSE(d.CheckPacketConn(request(loop, "example.com:53")));
}

TEST(Detector, EmptyDetectorPassesEverything) {
  Detector none;
  constant::ConnPtr m = NewEngineConn(std::make_shared<MappedConn>());
  EXPECT_EQ(none.NewConn(m), m);  // returned unwrapped
  EXPECT_FALSE(none.CheckConn(request(*net::AddrPort::Parse("127.0.0.1:4321"), "a.b:1")));
  EXPECT_FALSE(none.CheckPacketConn(request(*net::AddrPort::Parse("127.0.0.1:4321"), "a.b:1")));
}

// The switch is read at start, so it is tested in a fresh process that
// inherits it.
TEST(Detector, SwitchTurnsTheDetectorOff) {
  // The threadsafe style runs the test binary again for the child, so the switch is read afresh; a
  // plain fork would inherit the value already read here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* v : {"true", "1"}) {
    setenv("DISABLE_LOOPBACK_DETECTOR", v, 1);
    EXPECT_EXIT(std::_Exit(NewDetector() ? 1 : 0), ::testing::ExitedWithCode(0), "") << v;
  }
  // "yes" does not count as set, so the exit codes are swapped: 0 now means a working detector.
  setenv("DISABLE_LOOPBACK_DETECTOR", "yes", 1);
  EXPECT_EXIT(std::_Exit(NewDetector() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  unsetenv("DISABLE_LOOPBACK_DETECTOR");
}

}  // namespace
}  // namespace zantor::component::loopback
