// smux v1, smux v2 and yamux client sessions against independent
// implementations: the Go peer of tests/peers/muxpeer. Each stream's first
// byte tells the peer what to do with it (E echo, C close, G go away,
// P pause the carrier).
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "peers.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "protocol/smux/session.h"
#include "protocol/yamux/session.h"
#include "runtime/io.h"

namespace {

using namespace std::chrono_literals;
using namespace zantor;
using platform::net::ConnPtr;
using runtime::Error;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer slows the copy loops most: 1 MiB per stream there.
constexpr size_t kEchoBytes = 1 << 20;
#else
constexpr size_t kEchoBytes = 8 << 20;
#endif
constexpr int kStreams = 100;
constexpr int64_t kRecvBuf = 32 << 20;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 10));
  return v;
}

struct GoPeer {
  uint16_t port = 0;
  std::unique_ptr<peers::Daemon> d;
  GoPeer(const std::string& mode, int ver, std::vector<std::string> extra = {}) {
    port = peers::FreePort();
    std::vector<std::string> argv{ZANTOR_MUXPEER, "-mode", mode, "-smuxver", std::to_string(ver), "-listen",
                                  "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    d = std::make_unique<peers::Daemon>(argv, "/tmp/muxpeer-" + std::to_string(port) + ".log");
    ready = peers::WaitTcp(port);
  }
  bool ready = false;
  ConnPtr Dial() const {
    auto c = platform::net::DialTcp(runtime::Background(),
                                    *platform::net::AddrPort::Parse("127.0.0.1:" + std::to_string(port)));
    return c ? ConnPtr(*c) : nullptr;
  }
};

// One client session of either kind, seen through what the tests need.
struct Mux {
  std::function<runtime::Result<ConnPtr>()> open;
  std::function<Error()> close;
  std::function<bool()> isClosed;
  std::function<int()> numStreams;
};

struct Kind {
  const char* name;
  std::string mode;
  int version;
};

Mux makeMux(const Kind& k, ConnPtr conn, bool keepAlive) {
  if (k.mode == "yamux") {
    auto cfg = std::make_shared<protocol::yamux::Config>();
    cfg->LogOutput = nullptr;
    cfg->EnableKeepAlive = keepAlive;
    cfg->KeepAliveInterval = 50ms;
    // The short write limit is what lets keep-alive notice a silent peer; bulk
    // tests keep the default, so a busy machine cannot fail their writes.
    if (keepAlive) cfg->ConnectionWriteTimeout = 300ms;
    auto s = protocol::yamux::Session::Client(conn, cfg).value();
    return {[s]() -> runtime::Result<ConnPtr> {
              auto st = s->OpenStream();
              if (!st) return st.error();
              return ConnPtr(*st);
            },
            [s] {
              Error e = s->Close();
              s->Done()->Wait(runtime::DeadlineAfter(10s));
              return e;
            },
            [s] { return s->IsClosed(); }, [s] { return s->NumStreams(); }};
  }
  protocol::smux::Config cfg;
  cfg.Version = k.version;
  cfg.KeepAliveDisabled = !keepAlive;
  cfg.KeepAliveInterval = 50ms;
  cfg.KeepAliveTimeout = 300ms;
  cfg.MaxReceiveBuffer = kRecvBuf;
  auto s = protocol::smux::Session::Client(conn, cfg).value();
  return {[s]() -> runtime::Result<ConnPtr> {
            auto st = s->OpenStream();
            if (!st) return st.error();
            return ConnPtr(*st);
          },
          [s] {
            Error e = s->Close();
            s->Done()->Wait(runtime::DeadlineAfter(10s));
            return e;
          },
          [s] { return s->IsClosed(); }, [s] { return s->NumStreams(); }};
}

class MuxInterop : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(ZANTOR_MUXPEER, X_OK), 0) << "the Go peer was not built: " << ZANTOR_MUXPEER;
    // A session budget below the sum of the stream windows (100 streams of
    // 256 KiB here) lets an echoing smux v2 peer deadlock: its echo writes
    // wait for window while its unread data holds the whole budget and its
    // receive loop stops, so our window updates are never read. Both ends
    // get a budget that covers every window.
    std::vector<std::string> extra;
    if (GetParam().mode == "smux") extra = {"-recvbuf", std::to_string(kRecvBuf)};
    peer_ = std::make_unique<GoPeer>(GetParam().mode, GetParam().version, extra);
    ASSERT_TRUE(peer_->ready);
  }
  Mux connect(bool keepAlive = false) {
    auto c = peer_->Dial();
    EXPECT_TRUE(c);
    return makeMux(GetParam(), c, keepAlive);
  }
  std::unique_ptr<GoPeer> peer_;
};

TEST_P(MuxInterop, HundredStreamsEchoIntact) {
  Mux m = connect();
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < kStreams; ++i) {
    ts.emplace_back([&, i] {
      auto s = m.open();
      if (!s) {
        ADD_FAILURE() << s.error().Text();
        return;
      }
      auto data = pattern(kEchoBytes, static_cast<uint8_t>(i));
      std::thread w([&] {
        EXPECT_FALSE((*s)->Write(runtime::AsBytes("E")).err);
        EXPECT_FALSE((*s)->Write(data).err);
      });
      std::vector<uint8_t> got(kEchoBytes);
      auto r = runtime::ReadFull(**s, got);
      w.join();
      if (!r.err && got == data) ++good;
      (*s)->Close();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kStreams);
  m.close();
}

TEST_P(MuxInterop, StreamClosedFromEitherSide) {
  Mux m = connect();
  // Ours: the echo ends and the peer's stream closes; the session goes on.
  auto s = m.open().value();
  ASSERT_FALSE(s->Write(runtime::AsBytes("Eabc")).err);
  std::array<uint8_t, 3> buf{};
  ASSERT_FALSE(runtime::ReadFull(*s, buf).err);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "abc");
  EXPECT_FALSE(s->Close());
  // The peer's: reads end.
  auto t = m.open().value();
  ASSERT_FALSE(t->Write(runtime::AsBytes("C")).err);
  std::array<uint8_t, 8> rb{};
  EXPECT_EQ(t->Read(rb).err, runtime::ErrEOF);
  t->Close();
  EXPECT_FALSE(m.isClosed());
  m.close();
}

TEST_P(MuxInterop, SilentPeerClosedByKeepAlive) {
  Mux m = connect(/*keepAlive=*/true);
  auto s = m.open().value();
  ASSERT_FALSE(s->Write(runtime::AsBytes("P")).err);
  std::array<uint8_t, 8> buf{};
  auto r = s->Read(buf);  // ends when keep-alive gives up
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(m.isClosed());
  m.close();
}

TEST_P(MuxInterop, PeersGoAway) {
  Mux m = connect();
  auto waiting = m.open().value();
  ASSERT_FALSE(waiting->Write(runtime::AsBytes("E")).err);
  auto g = m.open().value();
  ASSERT_FALSE(g->Write(runtime::AsBytes("G")).err);
  std::array<uint8_t, 8> buf{};
  auto r = waiting->Read(buf);
  ASSERT_TRUE(r.err);
  auto o = m.open();
  ASSERT_FALSE(o.ok());
  if (GetParam().mode == "yamux") {
    EXPECT_EQ(r.err.Text(), "remote sent go away, code: 0");
    EXPECT_EQ(o.error(), protocol::yamux::ErrRemoteGoAway);
  } else {
    // smux has no go-away frame: the peer closes the session.
    EXPECT_EQ(r.err, runtime::ErrEOF);
    EXPECT_TRUE(m.isClosed());
  }
  m.close();
}

TEST_P(MuxInterop, BlockedReadEndsAtDeadline) {
  Mux m = connect();
  auto s = m.open().value();
  ASSERT_FALSE(s->Write(runtime::AsBytes("E")).err);
  // The deadline moves while the read waits, or just before it begins: the
  // outcome is the same.
  std::array<uint8_t, 8> buf{};
  auto r = platform::net::nettest::DuringARead([&] { return s->Read(buf); },
                                               [&] { s->SetReadDeadline(runtime::Now()); });
  EXPECT_TRUE(r.err.IsTimeout());
  m.close();
}

INSTANTIATE_TEST_SUITE_P(Peers, MuxInterop,
                         ::testing::Values(Kind{"smux_v1", "smux", 1}, Kind{"smux_v2", "smux", 2},
                                           Kind{"yamux", "yamux", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SmuxInterop, VersionTwoHeaderOnVersionOneSession) {
  // The v2 peer's keep-alive NOP reaches our v1 session.
  GoPeer peer("smux", 2, {"-keepalive", "50ms"});
  ASSERT_TRUE(peer.ready);
  protocol::smux::Config cfg;
  cfg.KeepAliveDisabled = true;
  auto s = protocol::smux::Session::Client(peer.Dial(), cfg).value();
  auto r = s->AcceptStream();
  EXPECT_EQ(r.error(), protocol::smux::ErrInvalidProtocol);
  EXPECT_EQ(r.error().Text(), "invalid protocol");
  EXPECT_TRUE(s->IsClosed());
  s->Close();
  EXPECT_TRUE(s->Done()->Wait(runtime::DeadlineAfter(10s)));
}

TEST(YamuxInterop, WindowUpdatesPingAndOwnClose) {
  GoPeer peer("yamux", 0);
  ASSERT_TRUE(peer.ready);
  auto cfg = std::make_shared<protocol::yamux::Config>();
  cfg->LogOutput = nullptr;
  auto s = protocol::yamux::Session::Client(peer.Dial(), cfg).value();
  auto st = s->OpenStream().value();
  // 300 KB each way needs the peer's window updates, and ours.
  auto data = pattern(300 * 1000, 9);
  std::thread w([&] {
    EXPECT_FALSE(st->Write(runtime::AsBytes("E")).err);
    EXPECT_FALSE(st->Write(data).err);
  });
  std::vector<uint8_t> got(data.size());
  EXPECT_FALSE(runtime::ReadFull(*st, got).err);
  w.join();
  EXPECT_EQ(got, data);
  auto rtt = s->Ping();
  ASSERT_TRUE(rtt.ok()) << rtt.error().Text();
  EXPECT_GT(rtt->count(), 0);
  s->Close();
  std::array<uint8_t, 4> buf{};
  EXPECT_EQ(st->Read(buf).err.Text(), "sent go away, code: 0");
  EXPECT_EQ(st->Write(buf).err, protocol::yamux::ErrSessionShutdown);
  EXPECT_TRUE(s->Done()->Wait(runtime::DeadlineAfter(10s)));
}

}  // namespace
