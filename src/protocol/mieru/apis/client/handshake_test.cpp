// The early connection over a TCP connection to a server that reads the
// request and then never answers. The first Write's wait for the response
// ends at the caller's write deadline, or at once on Close; a Read that
// comes first keeps to its own deadline. The runtime's manual clock moves
// every deadline, so nothing waits for real time to pass.
#include "protocol/mieru/apis/client/handshake.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/tcp.h"
#include "runtime/clock.h"
#include "runtime/io.h"

namespace zantor::protocol::mieru::apis::client {
namespace {

using namespace std::chrono_literals;
using platform::net::nettest::PeerSession;
using platform::net::nettest::ScriptedPeer;

// The request for 127.0.0.1:80 is 10 bytes; with "hi" the server reads 12,
// says so, and goes silent.
struct silentServer {
  std::promise<void> heard;
  ScriptedPeer peer{[this](PeerSession& s) {
    if (!s.ReadN(12)) return;
    heard.set_value();
    s.Hang();
  }};
  bool waitHeard() { return heard.get_future().wait_for(20s) == std::future_status::ready; }
};

std::shared_ptr<EarlyConn> earlyConnTo(silentServer& srv) {
  auto c = net::DialTcp(runtime::Background(), srv.peer.Addr());
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return nullptr;
  auto ec = std::make_shared<EarlyConn>(net::ConnPtr(*c));
  model::Request req;
  req.Command = model::kConnectCommand;
  req.DstAddr.IP = net::IP::V4(127, 0, 0, 1);
  req.DstAddr.Port = 80;
  ec->SetRequest(req);
  return ec;
}

bool readyWithin(std::future<runtime::IoResult>& f) {
  return f.wait_for(20s) == std::future_status::ready;
}

TEST(MieruEarlyConn, FirstWriteKeepsToTheWriteDeadline) {
  runtime::ManualClock clock;
  silentServer srv;
  auto ec = earlyConnTo(srv);
  ASSERT_TRUE(ec);
  ec->SetWriteDeadline(runtime::Now() + 1s);
  auto w = std::async(std::launch::async, [ec] { return ec->Write(runtime::AsBytes("hi")); });
  ASSERT_TRUE(srv.waitHeard());
  EXPECT_TRUE(ec->NeedHandshake());
  clock.Advance(1s);
  const bool inTime = readyWithin(w);
  EXPECT_TRUE(inTime) << "the wait for the response outlived the write deadline";
  if (!inTime) clock.Advance(kHandshakeTimeout);
  auto r = w.get();
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrDeadlineExceeded)) << r.err.Text();
  EXPECT_EQ(r.err.Text().rfind("failed to read socks5 response from the server", 0), 0u) << r.err.Text();
  EXPECT_FALSE(ec->NeedHandshake());
  // The same failure for every later call.
  EXPECT_EQ(ec->Write(runtime::AsBytes("x")).err.Text(), r.err.Text());
  uint8_t b[1];
  EXPECT_EQ(ec->Read(b).err.Text(), r.err.Text());
  ec->Close();
}

TEST(MieruEarlyConn, CloseEndsTheFirstWriteAtOnce) {
  runtime::ManualClock clock;
  silentServer srv;
  auto ec = earlyConnTo(srv);
  ASSERT_TRUE(ec);
  auto w = std::async(std::launch::async, [ec] { return ec->Write(runtime::AsBytes("hi")); });
  ASSERT_TRUE(srv.waitHeard());
  auto closed = std::async(std::launch::async, [ec] { return ec->Close(); });
  const bool inTime = closed.wait_for(20s) == std::future_status::ready && readyWithin(w);
  EXPECT_TRUE(inTime) << "Close waited for the handshake";
  if (!inTime) clock.Advance(kHandshakeTimeout);
  closed.wait();
  auto r = w.get();
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.n, 0u);
}

// Before any write a Read waits: its deadline ends the wait, a deadline set
// meanwhile counts at once, and Close wakes it.
TEST(MieruEarlyConn, ReadBeforeTheFirstWrite) {
  runtime::ManualClock clock;
  silentServer srv;
  auto ec = earlyConnTo(srv);
  ASSERT_TRUE(ec);
  uint8_t b[4];
  ec->SetReadDeadline(runtime::Now() + 100ms);
  auto r = std::async(std::launch::async, [ec, &b] { return ec->Read(b); });
  clock.Advance(100ms);
  ASSERT_TRUE(readyWithin(r));
  EXPECT_TRUE(runtime::Is(r.get().err, runtime::ErrDeadlineExceeded));

  ec->SetReadDeadline(runtime::kNoDeadline);
  r = std::async(std::launch::async, [ec, &b] { return ec->Read(b); });
  EXPECT_EQ(r.wait_for(20ms), std::future_status::timeout);
  ec->SetReadDeadline(runtime::Now());
  ASSERT_TRUE(readyWithin(r));
  EXPECT_TRUE(runtime::Is(r.get().err, runtime::ErrDeadlineExceeded));

  ec->SetReadDeadline(runtime::kNoDeadline);
  r = std::async(std::launch::async, [ec, &b] { return ec->Read(b); });
  EXPECT_FALSE(ec->Close());
  ASSERT_TRUE(readyWithin(r));
  EXPECT_TRUE(r.get().err);
  // Closed before any write: the handshake never ran, nothing was sent.
  EXPECT_FALSE(ec->NeedHandshake());
  ASSERT_TRUE(srv.peer.WaitFinished(1));
  EXPECT_EQ(srv.peer.Received(0), "");
}

}  // namespace
}  // namespace zantor::protocol::mieru::apis::client
