/*
 * Checks that addresses reach a NetAddr through the context's trace, that stacked traces are heard
 * newest first, and that CloseTransport calls just the abilities a transport has. The hooks and
 * the fake transports append to lists, so the tests compare order as well as presence. No real
 * connection is opened: the tests call TraceGotConn themselves.
 */
#include "common/httputils/httputils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zantor::common::httputils {
namespace {

Addr tcp(const char* s) {
  // The parse result is dereferenced unchecked, so pass only valid address literals.
  return Addr::Tcp(*platform::net::AddrPort::Parse(s));
}

TEST(NetAddr, LearnsTheAddressesWhenTheClientGetsItsConnection) {
  auto na = std::make_shared<NetAddr>();
  Context ctx = NewAddrContext(na);
  EXPECT_FALSE(na->LocalAddr().has_value()) << "absent until a connection is obtained";
  EXPECT_FALSE(na->RemoteAddr().has_value());
  TraceGotConn(ctx, tcp("127.0.0.1:4000"), tcp("127.0.0.1:443"));
  EXPECT_EQ(na->LocalAddr()->String(), "127.0.0.1:4000");
  EXPECT_EQ(na->RemoteAddr()->String(), "127.0.0.1:443");
  EXPECT_EQ(ContextClientTrace(runtime::Background()), nullptr);
  TraceGotConn(runtime::Background(), tcp("127.0.0.1:1"), tcp("127.0.0.1:2"));  // no trace: nothing happens
}

// A request traced twice (the address record over a caller's own hook)
// tells both, the newer first.
TEST(NetAddr, ATraceOverAnotherTellsBoth) {
  std::vector<std::string> heard;
  auto first = std::make_shared<ClientTrace>();
  first->GotConn = [&](const GotConnInfo& i) { heard.push_back("first " + i.remoteAddr.String()); };
  auto na = std::make_shared<NetAddr>();
  // The record goes over the first hook here, and a third trace goes over both below, giving the
  // order last, record, first.
  Context ctx = NewAddrContext(na, WithClientTrace(runtime::Background(), first));
  auto last = std::make_shared<ClientTrace>();
  last->GotConn = [&](const GotConnInfo&) {
    // The newest hook runs before the record is filled, so RemoteAddr is still absent when it
    // looks.
    heard.push_back(na->RemoteAddr() ? "last after the record" : "last before the record");
  };
  TraceGotConn(WithClientTrace(ctx, last), tcp("127.0.0.1:4000"), tcp("127.0.0.1:443"));
  EXPECT_EQ(heard, (std::vector<std::string>{"last before the record", "first 127.0.0.1:443"}));
  EXPECT_EQ(na->LocalAddr()->String(), "127.0.0.1:4000");
}

struct journal {
  std::vector<std::string> calls;
};
class idleOnly : public IdleConnectionsCloser {
 public:
  explicit idleOnly(journal& j) : j_(j) {}
  void CloseIdleConnections() override { j_.calls.push_back("idle"); }

 protected:
  // Protected so that the derived fake logs into the same journal.
  journal& j_;
};
class everything final : public idleOnly, public Http2ConnectionsCloser, public TransportCloser {
 public:
  using idleOnly::idleOnly;
  void CloseHttp2Connections() override { j_.calls.push_back("h2"); }
  Error Close() override {
    j_.calls.push_back("close");
    // CloseTransport discards this error; the test needs only the logged call.
    return Error::New("ignored");
  }
};

TEST(CloseTransport, CallsWhatTheTransportOffersInOrder) {
  journal a, b;
  idleOnly t1(a);
  everything t2(b);
  CloseTransport(&t1);
  // The static type offers idle closing alone. The other two abilities are found because
  // dynamic_cast searches the complete object, even across unrelated bases.
  CloseTransport(static_cast<IdleConnectionsCloser*>(&t2));
  EXPECT_EQ(a.calls, (std::vector<std::string>{"idle"}));
  EXPECT_EQ(b.calls, (std::vector<std::string>{"idle", "h2", "close"}));
  // The cast gives the template a type to deduce; a null transport returns before any ability is
  // looked up.
  CloseTransport(static_cast<idleOnly*>(nullptr));
}

}  // namespace
}  // namespace zantor::common::httputils
