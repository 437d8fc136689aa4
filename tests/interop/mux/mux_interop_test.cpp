// smux v1, smux v2 and yamux client sessions against independent
// implementations: the Go peer of tests/peers/muxpeer. Each stream's first
// byte tells the peer what to do with it (E echo, C close, G go away,
// P pause the carrier).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "peers.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "protocol/smux/session.h"
#include "protocol/yamux/session.h"
#include "runtime/errorf.h"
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

// Writes a stream's command byte(s), or fails the test with the error.
void send(platform::net::Conn& c, std::string_view what) {
  auto r = c.Write(runtime::AsBytes(what));
  ASSERT_FALSE(r.err) << "writing " << what << ": " << r.err.Text();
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
  runtime::Result<ConnPtr> Dial() const {
    auto c = platform::net::DialTcp(runtime::Background(),
                                    *platform::net::AddrPort::Parse("127.0.0.1:" + std::to_string(port)));
    if (!c) return c.error();
    return ConnPtr(*c);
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

// Both session kinds offer the same calls.
template <class S>
Mux wrap(std::shared_ptr<S> s) {
  return Mux{[s]() -> runtime::Result<ConnPtr> {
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

runtime::Result<Mux> makeMux(const Kind& k, ConnPtr conn, bool keepAlive) {
  if (k.mode == "yamux") {
    auto cfg = std::make_shared<protocol::yamux::Config>();
    cfg->LogOutput = nullptr;
    cfg->EnableKeepAlive = keepAlive;
    cfg->KeepAliveInterval = 50ms;
    // The short write limit is what lets keep-alive notice a silent peer; bulk
    // tests keep the default, so a busy machine cannot fail their writes.
    if (keepAlive) cfg->ConnectionWriteTimeout = 300ms;
    auto made = protocol::yamux::Session::Client(conn, cfg);
    if (!made) return made.error();
    return wrap(*made);
  }
  protocol::smux::Config cfg;
  cfg.Version = k.version;
  cfg.KeepAliveDisabled = !keepAlive;
  cfg.KeepAliveInterval = 50ms;
  cfg.KeepAliveTimeout = 300ms;
  cfg.MaxReceiveBuffer = kRecvBuf;
  auto made = protocol::smux::Session::Client(conn, cfg);
  if (!made) return made.error();
  return wrap(*made);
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
  // A session on a new connection to the peer, or a fatal failure that
  // says why there is none.
  void connect(Mux& m, bool keepAlive = false) {
    auto c = peer_->Dial();
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto made = makeMux(GetParam(), *c, keepAlive);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    m = *made;
  }
  std::unique_ptr<GoPeer> peer_;
};

TEST_P(MuxInterop, HundredStreamsEchoIntact) {
  Mux m;
  ASSERT_NO_FATAL_FAILURE(connect(m));
  // Stream i sends the kEchoBytes of one shared pattern that start at byte
  // i, so bytes that reach another stream do not match there, and the echo
  // is checked piece by piece as it comes. Making and keeping a copy of
  // every stream's data (1.6 GB, byte by byte under the sanitizers) kept
  // this process busy enough to starve the peer of the processor for
  // seconds on two loaded cores, and the peer's own time limits then ended
  // the session (its keep-alive ping unanswered for 10 s, or nothing read
  // while our 10 s write limit ran out) or some of its echoes (a write of
  // its own that waited 10 s).
  static const auto source = pattern(kEchoBytes + kStreams, 0);
  std::vector<std::thread> ts;
  // What went wrong, stream by stream, so a failure says why.
  std::mutex mu;
  std::vector<std::string> faults;
  auto fault = [&](int i, std::string what) {
    std::lock_guard lk(mu);
    faults.push_back(fmt::format("stream {}: {}", i, what));
  };
  for (int i = 0; i < kStreams; ++i) {
    ts.emplace_back([&, i] {
      auto s = m.open();
      if (!s) return fault(i, "open: " + s.error().Text());
      auto data = std::span(source).subspan(i, kEchoBytes);
      std::thread w([&] {
        auto r = (*s)->Write(runtime::AsBytes("E"));
        if (!r.err) r = (*s)->Write(data);
        if (r.err) fault(i, fmt::format("write after {} bytes: {}", r.n, r.err));
      });
      std::vector<uint8_t> piece(256 << 10);
      bool differs = false, failed = false;
      for (size_t got = 0; got < kEchoBytes;) {
        auto p = std::span(piece).first(std::min(piece.size(), kEchoBytes - got));
        auto r = runtime::ReadFull(**s, p);
        if (r.err) {
          fault(i, fmt::format("read after {} bytes: {}", got + r.n, r.err));
          failed = true;
          break;
        }
        // Reading goes on after a difference, or the writer would wait
        // for window forever.
        if (!differs && !std::equal(p.begin(), p.end(), data.begin() + got)) {
          differs = true;
          auto at = std::mismatch(p.begin(), p.end(), data.begin() + got).first - p.begin();
          fault(i, fmt::format("echo differs from byte {}", got + at));
        }
        got += p.size();
      }
      // After a failed read (an echo the peer ended early reads nothing
      // more) the write may wait for window for good: closing ends it.
      // After a whole echo the write is let finish first, or the close
      // could fail its wait for its last frame's result.
      if (failed) (*s)->Close();
      w.join();
      (*s)->Close();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_TRUE(faults.empty()) << fmt::format("{} faults in {} streams:\n{}\nthe peer's log:\n{}",
                                             faults.size(), kStreams, fmt::join(faults, "\n"),
                                             peer_->d->Log());
  m.close();
}

TEST_P(MuxInterop, StreamClosedFromEitherSide) {
  Mux m;
  ASSERT_NO_FATAL_FAILURE(connect(m));
  // Ours: the echo ends and the peer's stream closes; the session goes on.
  auto so = m.open();
  ASSERT_TRUE(so.ok()) << so.error().Text();
  auto s = *so;
  ASSERT_NO_FATAL_FAILURE(send(*s, "Eabc"));
  std::array<uint8_t, 3> buf{};
  auto r = runtime::ReadFull(*s, buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "abc");
  Error closed = s->Close();
  EXPECT_FALSE(closed) << closed.Text();
  // The peer's: reads end.
  auto to = m.open();
  ASSERT_TRUE(to.ok()) << to.error().Text();
  auto t = *to;
  ASSERT_NO_FATAL_FAILURE(send(*t, "C"));
  std::array<uint8_t, 8> rb{};
  auto ended = t->Read(rb);
  EXPECT_EQ(ended.err, runtime::ErrEOF) << ended.err.Text();
  t->Close();
  EXPECT_FALSE(m.isClosed());
  m.close();
}

TEST_P(MuxInterop, SilentPeerClosedByKeepAlive) {
  Mux m;
  ASSERT_NO_FATAL_FAILURE(connect(m, /*keepAlive=*/true));
  auto so = m.open();
  ASSERT_TRUE(so.ok()) << so.error().Text();
  auto s = *so;
  ASSERT_NO_FATAL_FAILURE(send(*s, "P"));
  std::array<uint8_t, 8> buf{};
  auto r = s->Read(buf);  // ends when keep-alive gives up
  EXPECT_TRUE(r.err) << "read " << r.n << " bytes";
  EXPECT_TRUE(m.isClosed());
  m.close();
}

TEST_P(MuxInterop, PeersGoAway) {
  Mux m;
  ASSERT_NO_FATAL_FAILURE(connect(m));
  auto waitingo = m.open();
  ASSERT_TRUE(waitingo.ok()) << waitingo.error().Text();
  auto waiting = *waitingo;
  ASSERT_NO_FATAL_FAILURE(send(*waiting, "E"));
  auto go = m.open();
  ASSERT_TRUE(go.ok()) << go.error().Text();
  auto g = *go;
  ASSERT_NO_FATAL_FAILURE(send(*g, "G"));
  std::array<uint8_t, 8> buf{};
  auto r = waiting->Read(buf);
  ASSERT_TRUE(r.err) << "read " << r.n << " bytes";
  auto o = m.open();
  ASSERT_FALSE(o.ok()) << "a stream opened after the go away";
  if (GetParam().mode == "yamux") {
    EXPECT_EQ(r.err.Text(), "remote sent go away, code: 0");
    EXPECT_EQ(o.error(), protocol::yamux::ErrRemoteGoAway) << o.error().Text();
  } else {
    // smux has no go-away frame: the peer closes the session.
    EXPECT_EQ(r.err, runtime::ErrEOF) << r.err.Text();
    EXPECT_TRUE(m.isClosed());
  }
  m.close();
}

TEST_P(MuxInterop, BlockedReadEndsAtDeadline) {
  Mux m;
  ASSERT_NO_FATAL_FAILURE(connect(m));
  auto so = m.open();
  ASSERT_TRUE(so.ok()) << so.error().Text();
  auto s = *so;
  ASSERT_NO_FATAL_FAILURE(send(*s, "E"));
  // The deadline moves while the read waits, or just before it begins: the
  // outcome is the same.
  std::array<uint8_t, 8> buf{};
  auto r = platform::net::nettest::DuringARead([&] { return s->Read(buf); },
                                               [&] { s->SetReadDeadline(runtime::Now()); });
  EXPECT_TRUE(r.err.IsTimeout()) << (r.err ? r.err.Text() : fmt::format("read {} bytes", r.n));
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
  auto c = peer.Dial();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto made = protocol::smux::Session::Client(*c, cfg);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto s = *made;
  auto r = s->AcceptStream();
  ASSERT_FALSE(r.ok()) << "a stream arrived";
  EXPECT_EQ(r.error(), protocol::smux::ErrInvalidProtocol) << r.error().Text();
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
  auto c = peer.Dial();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto made = protocol::yamux::Session::Client(*c, cfg);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto s = *made;
  auto opened = s->OpenStream();
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  auto st = *opened;
  // 300 KB each way needs the peer's window updates, and ours.
  auto data = pattern(300 * 1000, 9);
  std::thread w([&] {
    auto r = st->Write(runtime::AsBytes("E"));
    if (!r.err) r = st->Write(data);
    EXPECT_FALSE(r.err) << "write after " << r.n << " bytes: " << r.err.Text();
  });
  std::vector<uint8_t> got(data.size());
  auto r = runtime::ReadFull(*st, got);
  EXPECT_FALSE(r.err) << "read after " << r.n << " bytes: " << r.err.Text();
  w.join();
  EXPECT_EQ(got, data);
  auto rtt = s->Ping();
  ASSERT_TRUE(rtt.ok()) << rtt.error().Text();
  EXPECT_GT(rtt->count(), 0);
  s->Close();
  std::array<uint8_t, 4> buf{};
  EXPECT_EQ(st->Read(buf).err.Text(), "sent go away, code: 0");
  auto late = st->Write(buf);
  EXPECT_EQ(late.err, protocol::yamux::ErrSessionShutdown) << late.err.Text();
  EXPECT_TRUE(s->Done()->Wait(runtime::DeadlineAfter(10s)));
}

}  // namespace
