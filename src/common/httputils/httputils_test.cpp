#include "common/httputils/httputils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zantor::common::httputils {
namespace {

class addrConn final : public platform::net::Conn {
 public:
  runtime::IoResult Read(std::span<uint8_t>) override { return {0, runtime::ErrEOF}; }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return Addr::Tcp(*platform::net::AddrPort::Parse("127.0.0.1:4000")); }
  Addr RemoteAddr() const override { return Addr::Tcp(*platform::net::AddrPort::Parse("127.0.0.1:443")); }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

TEST(NetAddr, LearnsTheAddressesWhenTheClientGetsItsConnection) {
  auto na = std::make_shared<NetAddr>();
  Context ctx = NewAddrContext(na);
  EXPECT_FALSE(na->LocalAddr().has_value()) << "absent until a connection is obtained";
  EXPECT_FALSE(na->RemoteAddr().has_value());
  auto trace = ContextClientTrace(ctx);
  ASSERT_NE(trace, nullptr);
  trace->GotConn(addrConn{});
  EXPECT_EQ(na->LocalAddr()->String(), "127.0.0.1:4000");
  EXPECT_EQ(na->RemoteAddr()->String(), "127.0.0.1:443");
  EXPECT_EQ(ContextClientTrace(runtime::Background()), nullptr);
}

struct journal {
  std::vector<std::string> calls;
};
class idleOnly : public IdleConnectionsCloser {
 public:
  explicit idleOnly(journal& j) : j_(j) {}
  void CloseIdleConnections() override { j_.calls.push_back("idle"); }

 protected:
  journal& j_;
};
class everything final : public idleOnly, public Http2ConnectionsCloser, public TransportCloser {
 public:
  using idleOnly::idleOnly;
  void CloseHttp2Connections() override { j_.calls.push_back("h2"); }
  Error Close() override {
    j_.calls.push_back("close");
    return Error::New("ignored");
  }
};

TEST(CloseTransport, CallsWhatTheTransportOffersInOrder) {
  journal a, b;
  idleOnly t1(a);
  everything t2(b);
  CloseTransport(&t1);
  CloseTransport(static_cast<IdleConnectionsCloser*>(&t2));
  EXPECT_EQ(a.calls, (std::vector<std::string>{"idle"}));
  EXPECT_EQ(b.calls, (std::vector<std::string>{"idle", "h2", "close"}));
  CloseTransport(static_cast<idleOnly*>(nullptr));
}

}  // namespace
}  // namespace zantor::common::httputils
