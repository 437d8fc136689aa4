#include "platform/net/tcp.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/net/nettest/wait.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace zantor::platform::net {
namespace {

using namespace std::chrono_literals;
using nettest::Blocked;
using nettest::ThreadId;
using runtime::DeadlineAfter;
using runtime::Now;

struct Pair {
  std::shared_ptr<TcpListener> ln;
  std::shared_ptr<TcpConn> client, server;
};

Pair Connected() {
  Pair p;
  p.ln = *ListenTcp(*AddrPort::Parse("127.0.0.1:0"));
  auto c = DialTcp(runtime::Background(), p.ln->Addr());
  EXPECT_TRUE(c.ok()) << c.error().Text();
  p.client = *c;
  p.server = *p.ln->Accept();
  return p;
}

TEST(Tcp, RoundTripAndHalfClose) {
  Pair p = Connected();
  EXPECT_EQ(p.client->RemoteAddr().String(), p.ln->Addr().String());
  EXPECT_EQ(p.server->RemoteAddr().String(), p.client->LocalAddr().String());
  ASSERT_FALSE(p.client->Write(runtime::AsBytes("hello")).err);
  ASSERT_FALSE(p.client->CloseWrite());
  uint8_t buf[16];
  auto r = runtime::ReadFull(*p.server, std::span(buf, 5));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, buf + 5), "hello");
  EXPECT_TRUE(Is(p.server->Read(buf).err, runtime::ErrEOF));
  // The other direction still works after the client's half-close.
  ASSERT_FALSE(p.server->Write(runtime::AsBytes("back")).err);
  r = runtime::ReadFull(*p.client, std::span(buf, 4));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, buf + 4), "back");
}

TEST(Tcp, MovingTheDeadlineWakesABlockedRead) {
  Pair p = Connected();
  p.client->SetReadDeadline(DeadlineAfter(10s));
  // The deadline moves once the read below has blocked.
  auto reader = std::make_shared<std::atomic<pid_t>>(ThreadId());
  ASSERT_FALSE(runtime::Go([c = p.client, reader] {
    EXPECT_TRUE(Blocked(*reader, "the read"));
    c->SetReadDeadline(Now());
  }));
  uint8_t buf[4];
  auto start = Now();
  auto r = p.client->Read(buf);
  EXPECT_TRUE(Is(r.err, runtime::ErrDeadlineExceeded));
  EXPECT_TRUE(r.err.IsTimeout());
  EXPECT_LT(Now() - start, 5s);
  // Clearing the deadline makes the connection usable again.
  p.client->SetReadDeadline(runtime::kNoDeadline);
  ASSERT_FALSE(p.server->Write(runtime::AsBytes("x")).err);
  r = p.client->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 1u);
}

TEST(Tcp, ExpiredDeadlineFailsAtOnce) {
  Pair p = Connected();
  ASSERT_FALSE(p.server->Write(runtime::AsBytes("x")).err);
  p.client->SetReadDeadline(Now() - 1s);
  uint8_t b;
  EXPECT_TRUE(Is(p.client->Read(std::span(&b, 1)).err, runtime::ErrDeadlineExceeded));
}

TEST(Tcp, CloseWakesBlockedReadAndWrite) {
  Pair p = Connected();
  runtime::Signal readDone, writeDone;
  runtime::Error readErr, writeErr;
  std::atomic<pid_t> reader{0}, writer{0};
  ASSERT_FALSE(runtime::Go([&, c = p.client] {
    reader = ThreadId();
    uint8_t buf[8];
    readErr = c->Read(buf).err;
    readDone.Fire();
  }));
  ASSERT_FALSE(runtime::Go([&, c = p.client] {
    // The server never reads, so this fills the socket buffers and blocks.
    // One small buffer written again and again: a single huge one costs
    // seconds to fill under ThreadSanitizer (it records every 8 bytes the
    // fill touches).
    writer = ThreadId();
    std::vector<uint8_t> chunk(256 << 10);
    for (;;) {
      auto r = c->Write(chunk);
      if (r.err) {
        writeErr = r.err;
        break;
      }
    }
    writeDone.Fire();
  }));
  ASSERT_TRUE(Blocked(reader, "the read"));
  ASSERT_TRUE(Blocked(writer, "the write"));
  EXPECT_FALSE(readDone.Fired());
  EXPECT_FALSE(writeDone.Fired());
  EXPECT_FALSE(p.client->Close());
  ASSERT_TRUE(readDone.Wait(DeadlineAfter(5s)));
  ASSERT_TRUE(writeDone.Wait(DeadlineAfter(5s)));
  EXPECT_TRUE(Is(readErr, runtime::ErrClosed));
  EXPECT_TRUE(Is(writeErr, runtime::ErrClosed));
  EXPECT_TRUE(Is(p.client->Close(), runtime::ErrClosed));
  uint8_t b;
  EXPECT_TRUE(Is(p.client->Read(std::span(&b, 1)).err, runtime::ErrClosed));
}

// An Accept that the context's end wakes may return, and its listener go,
// while that end is still running its wake on another thread: the wake must
// be over before Accept returns.
TEST(Tcp, AListenerMayGoAsSoonAsAnAcceptTheContextWokeReturns) {
  for (int i = 0; i < 3000; ++i) {
    auto ln = ListenTcp(*AddrPort::Parse("127.0.0.1:0"));
    ASSERT_TRUE(ln.ok());
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    std::thread t([l = std::move(ln).value(), c = ctx]() mutable {
      EXPECT_FALSE(l->Accept(c).ok());
      l.reset();  // the last reference: the descriptor goes now
    });
    // A pause that varies from round to round, so the cancel lands at
    // every point of the Accept's way in and out: the spread is the point.
    std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
    cancel();
    t.join();
  }
}

TEST(Tcp, DialErrors) {
  // A port nobody listens on.
  auto ln = *ListenTcp(*AddrPort::Parse("127.0.0.1:0"));
  AddrPort dead = ln->Addr();
  ln->Close();
  auto r = DialTcp(runtime::Background(), dead);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(runtime::As<runtime::ErrnoDetail>(r.error()), nullptr);
  EXPECT_EQ(runtime::As<runtime::ErrnoDetail>(r.error())->code, ECONNREFUSED);

  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  cancel();
  r = DialTcp(ctx, dead);
  EXPECT_TRUE(Is(r.error(), runtime::ErrCanceled));
}

TEST(Tcp, AcceptEndsWithContextAndClose) {
  auto ln = *ListenTcp(*AddrPort::Parse("127.0.0.1:0"));
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 20ms);
  auto r = ln->Accept(ctx);
  EXPECT_TRUE(Is(r.error(), runtime::ErrContextDeadlineExceeded));
  // Closed once the Accept below has blocked.
  auto acceptor = std::make_shared<std::atomic<pid_t>>(ThreadId());
  ASSERT_FALSE(runtime::Go([ln, acceptor] {
    EXPECT_TRUE(Blocked(*acceptor, "the accept"));
    ln->Close();
  }));
  r = ln->Accept();
  EXPECT_TRUE(Is(r.error(), runtime::ErrClosed));
}

}  // namespace
}  // namespace zantor::platform::net
