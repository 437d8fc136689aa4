#include "protocol/yamux/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/net/deadline/pipe.h"
#include "platform/net/nettest/contract.h"
#include "protocol/yamux/stream_pair.h"
#include "runtime/clock.h"
#include "runtime/io.h"
#include "runtime/task.h"

namespace zantor::protocol::yamux {
namespace {

using namespace std::chrono_literals;
using runtime::ErrEOF;
using testing::MakeStreamPair;
using testing::QuietConfig;
using testing::TcpPair;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 10));
  return v;
}

struct RawPeer {
  ConnPtr conn;
  void send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, std::span<const uint8_t> body = {}) {
    auto h = encodeHeader(type, flags, id, length);
    std::vector<uint8_t> f(h.begin(), h.end());
    f.insert(f.end(), body.begin(), body.end());
    ASSERT_FALSE(conn->Write(f).err);
  }
  void sendRaw(std::vector<uint8_t> bytes) { ASSERT_FALSE(conn->Write(bytes).err); }
  // The next frame other than the session's own pings.
  std::pair<header, std::vector<uint8_t>> recv(bool skipPings = true) {
    for (;;) {
      std::array<uint8_t, headerSize> b{};
      auto r = runtime::ReadFull(*conn, b);
      EXPECT_FALSE(r.err);
      if (r.err) return {};
      header h = decodeHeader(b);
      std::vector<uint8_t> body;
      if (h.type == typeData && h.length) {
        body.resize(h.length);
        EXPECT_FALSE(runtime::ReadFull(*conn, body).err);
      }
      if (skipPings && h.type == typePing && (h.flags & flagSYN)) continue;
      return {h, body};
    }
  }
};

struct RawFixture {
  std::shared_ptr<Session> sess;
  RawPeer peer;
  explicit RawFixture(std::shared_ptr<Config> c = QuietConfig()) {
    auto [a, b] = TcpPair();
    sess = Session::Client(a, c).value();
    peer.conn = b;
  }
  ~RawFixture() {
    sess->Close();
    peer.conn->Close();
    sess->Done()->Wait(runtime::DeadlineAfter(10s));
  }
};

TEST(YamuxSession, ConcurrentStreamsEchoWithWindowUpdates) {
  auto [x, y] = TcpPair();
  auto client = Session::Client(x, QuietConfig()).value();
  auto server = Session::Server(y, QuietConfig()).value();
  ASSERT_FALSE(runtime::Go([server] {
    for (;;) {
      auto st = server->AcceptStream();
      if (!st) return;
      EXPECT_FALSE(runtime::Go([s = *st] {
        std::vector<uint8_t> buf(9000);
        for (;;) {
          auto r = s->Read(buf);
          if (r.err || s->Write(std::span(buf).first(r.n)).err) break;
        }
        s->Close();
      }));
    }
  }));
  constexpr int kStreams = 16;
  constexpr size_t kBytes = 300 * 1000;  // beyond the first window
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < kStreams; ++i) {
    ts.emplace_back([&, i] {
      auto s = client->OpenStream().value();
      auto data = pattern(kBytes, static_cast<uint8_t>(i));
      std::thread w([&] {
        EXPECT_FALSE(s->Write(data).err);
        EXPECT_FALSE(s->CloseWrite());
      });
      std::vector<uint8_t> got(kBytes);
      auto r = runtime::ReadFull(*s, got);
      std::array<uint8_t, 1> more{};
      EXPECT_EQ(s->Read(more).err, ErrEOF);
      w.join();
      if (!r.err && got == data) ++good;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kStreams);
  auto rtt = client->Ping();
  EXPECT_TRUE(rtt.ok());
  client->Close();
  server->Close();
  EXPECT_TRUE(client->Done()->Wait(runtime::DeadlineAfter(10s)));
  EXPECT_TRUE(server->Done()->Wait(runtime::DeadlineAfter(10s)));
}

// No thread for the session's loops: the session is refused and its
// connection closed, so the peer is not left waiting on a dead session.
TEST(YamuxSession, SessionWhoseTasksCannotStartClosesItsConn) {
  for (bool server : {false, true}) {
    auto [a, b] = TcpPair();
    runtime::detail::FailNextGoForTesting(1);
    auto s = server ? Session::Server(a, QuietConfig()) : Session::Client(a, QuietConfig());
    runtime::detail::FailNextGoForTesting(0);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(runtime::Is(s.error(), runtime::ErrNoTask)) << s.error().Text();
    std::array<uint8_t, 4> buf{};
    b->SetReadDeadline(runtime::DeadlineAfter(10s));
    EXPECT_TRUE(runtime::Is(b->Read(buf).err, runtime::ErrEOF));
    b->Close();
  }
}

// The peer acknowledges stream id and fills its whole window (262144
// bytes); s reads one byte short of half of it, so the next byte read owes
// the peer a window update.
void fillWindowAndReadAlmostHalf(RawPeer& peer, const StreamPtr& s, uint32_t id, uint8_t seed) {
  peer.send(typeWindowUpdate, flagACK, id, 0);
  auto data = pattern(262144, seed);
  for (size_t off = 0; off < data.size(); off += 65536)
    peer.send(typeData, 0, id, 65536, std::span(data).subspan(off, 65536));
  std::vector<uint8_t> buf(65536);
  size_t read = 0;
  while (read < 131071) {
    auto r = s->Read(std::span(buf).first(std::min<size_t>(buf.size(), 131071 - read)));
    ASSERT_FALSE(r.err);
    read += r.n;
  }
}

TEST(YamuxSession, WireFramesOfOpenWriteAndWindow) {
  auto cfg = QuietConfig();
  cfg->EnableKeepAlive = false;
  RawFixture f(cfg);
  auto s1 = f.sess->OpenStream().value();
  auto [h1, b1] = f.peer.recv();
  EXPECT_EQ(h1.type, typeWindowUpdate);
  EXPECT_EQ(h1.flags, flagSYN);
  EXPECT_EQ(h1.streamID, 1u);
  EXPECT_EQ(h1.length, 0u);
  auto s3 = f.sess->OpenStream().value();
  EXPECT_EQ(f.peer.recv().first.streamID, 3u);

  // 200000 bytes leave as 65524 * 3 + 3428.
  EXPECT_FALSE(s1->Write(std::vector<uint8_t>()).err);
  ASSERT_FALSE(s1->Write(pattern(200000, 0)).err);
  std::vector<uint32_t> sizes;
  while (sizes.size() < 4) {
    auto [h, b] = f.peer.recv();
    EXPECT_EQ(h.type, typeData);
    sizes.push_back(h.length);
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{65524, 65524, 65524, 3428}));
  // Without a window update only the first 262144 bytes leave, and the
  // write waits for credit until its deadline. The deadline runs on a
  // manual clock moved only once those bytes are in, so a loaded machine
  // cannot let it pass before the write has sent what it may.
  {
    runtime::ManualClock clock;
    s1->SetWriteDeadline(runtime::Now() + 1s);
    runtime::IoResult w;
    std::thread writer([&] { w = s1->Write(pattern(100000, 1)); });
    for (uint32_t seen = 0; seen < 62144;) seen += f.peer.recv().first.length;
    clock.Advance(1s);
    writer.join();
    EXPECT_EQ(w.n, 62144u);
    EXPECT_EQ(w.err, ErrTimeout);
    EXPECT_EQ(w.err.Text(), "i/o deadline reached");
  }

  // The peer acknowledges and grants: the write goes on.
  f.peer.send(typeWindowUpdate, flagACK, 1, 100000);
  s1->SetWriteDeadline(runtime::kNoDeadline);
  ASSERT_FALSE(s1->Write(pattern(1000, 2)).err);
  EXPECT_EQ(f.peer.recv().first.length, 1000u);

  // Reading half the window (and not less) grants it again.
  fillWindowAndReadAlmostHalf(f.peer, s3, 3, 3);
  uint8_t buf[1];
  ASSERT_EQ(s3->Read(buf).n, 1u);
  auto [hu, bu] = f.peer.recv();
  EXPECT_EQ(hu.type, typeWindowUpdate);
  EXPECT_EQ(hu.streamID, 3u);
  EXPECT_EQ(hu.length, 131072u);
}

// A window update that cannot leave (a read whose deadline has passed gets
// its bytes, and the update it owes fails with the deadline) grants
// nothing: the next read offers the credit again. Counted as granted, it
// would never reach the peer, and its window would stay that much smaller
// for good.
TEST(YamuxSession, AWindowUpdateThatCannotLeaveIsOfferedAgain) {
  auto cfg = QuietConfig();
  cfg->EnableKeepAlive = false;
  RawFixture f(cfg);
  auto s = f.sess->OpenStream().value();
  EXPECT_EQ(f.peer.recv().first.streamID, 1u);
  fillWindowAndReadAlmostHalf(f.peer, s, 1, 4);
  // This read owes the update, which fails.
  s->SetReadDeadline(runtime::Now());
  uint8_t buf[1];
  ASSERT_EQ(s->Read(buf).n, 1u);
  EXPECT_EQ(s->Read(buf).err, ErrTimeout);  // the update's failure
  s->SetReadDeadline(runtime::kNoDeadline);
  ASSERT_EQ(s->Read(buf).n, 1u);
  f.peer.conn->SetReadDeadline(runtime::DeadlineAfter(20s));
  auto [h, b] = f.peer.recv();
  EXPECT_EQ(h.type, typeWindowUpdate);
  EXPECT_EQ(h.streamID, 1u);
  EXPECT_EQ(h.length, 131073u);
}

TEST(YamuxSession, EmptyAndFinCarryingDataFrames) {
  RawFixture f;
  auto s = f.sess->OpenStream().value();
  f.peer.recv();
  f.peer.send(typeData, flagACK, 1, 0);  // empty: never a 0-byte read
  f.peer.send(typeData, flagFIN, 1, 5, runtime::AsBytes("hello"));
  std::array<uint8_t, 16> buf{};
  auto r = s->Read(buf);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "hello");
  EXPECT_EQ(s->Read(buf).err, ErrEOF);
  // The deadline of a finished read half is not taken any more.
  s->SetReadDeadline(runtime::Now() - 1s);
  EXPECT_EQ(s->Read(buf).err, ErrEOF);
}

TEST(YamuxSession, ResetAndLocalClose) {
  RawFixture f;
  auto a = f.sess->OpenStream().value();
  auto b = f.sess->OpenStream().value();
  f.peer.recv();
  f.peer.recv();
  f.peer.send(typeWindowUpdate, flagRST, 1, 5);
  f.peer.send(typeData, flagRST, 3, 0);
  std::array<uint8_t, 4> buf{};
  auto ra = a->Read(buf);
  EXPECT_EQ(ra.err.Text(), "stream reset by remote, error code: 5");
  EXPECT_TRUE(yamux::Is(ra.err, NewStreamError(5, true)));
  EXPECT_EQ(a->Write(runtime::AsBytes("x")).err.Text(), "stream reset by remote, error code: 5");
  EXPECT_EQ(b->Read(buf).err, ErrStreamReset);
  // The receive task drops the stream from the table right after waking the
  // reader; a ping round trip orders the check after that.
  f.peer.send(typePing, flagSYN, 0, 1);
  EXPECT_EQ(f.peer.recv().first.type, typePing);
  EXPECT_EQ(f.sess->NumStreams(), 0);

  auto c = f.sess->OpenStream().value();
  f.peer.recv();
  EXPECT_EQ(f.sess->NumStreams(), 1);
  EXPECT_FALSE(c->Close());
  auto [hf, bf] = f.peer.recv();
  EXPECT_EQ(hf.flags, flagFIN);
  EXPECT_EQ(c->Write(runtime::AsBytes("x")).err, ErrStreamClosed);
  // A read after the local close: the reset's text, with the closed kind.
  auto r = c->Read(buf);
  EXPECT_TRUE(runtime::Is(r.err, ErrStreamReset));
  EXPECT_TRUE(r.err.HasKind(runtime::ErrorKind::Closed));
  EXPECT_EQ(r.err.Text(), "stream reset");
  EXPECT_EQ(f.sess->NumStreams(), 0);
}

TEST(YamuxSession, PingPongAndUnknownStreamData) {
  RawFixture f;
  f.peer.send(typeData, 0, 40, 3, runtime::AsBytes("abc"));  // unknown stream: skipped
  f.peer.send(typePing, flagSYN, 0, 7);
  auto [h, b] = f.peer.recv();
  EXPECT_EQ(h.type, typePing);
  EXPECT_EQ(h.flags, flagACK);
  EXPECT_EQ(h.length, 7u);
  f.peer.send(typePing, flagACK, 0, 12345);  // answers no ping in flight
  EXPECT_FALSE(f.sess->IsClosed());
}

TEST(YamuxSession, SessionEndingFrames) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    std::string want;
  };
  auto hdr = [](uint8_t type, uint16_t flags, uint32_t id, uint32_t len) {
    auto h = encodeHeader(type, flags, id, len);
    return std::vector<uint8_t>(h.begin(), h.end());
  };
  auto v1 = hdr(typePing, flagSYN, 0, 1);
  v1[0] = 1;
  const Case cases[] = {
      {"version 1", v1, "invalid protocol version"},
      {"type 4", hdr(4, 0, 0, 0), "invalid msg type"},
      {"odd id at a client", hdr(typeWindowUpdate, flagSYN, 5, 0), "both yamux endpoints are clients"},
      {"go away 0", hdr(typeGoAway, 0, 0, 0), "remote sent go away, code: 0"},
      {"go away 2", hdr(typeGoAway, 0, 0, 2), "remote sent go away, code: 2"},
  };
  for (const auto& tc : cases) {
    RawFixture f;
    auto s = f.sess->OpenStream().value();
    f.peer.recv();
    f.peer.sendRaw(tc.frame);
    std::array<uint8_t, 4> buf{};
    auto r = s->Read(buf);
    ASSERT_TRUE(r.err) << tc.name;
    EXPECT_NE(r.err.Text().find(tc.want), std::string::npos) << tc.name << ": " << r.err.Text();
    EXPECT_TRUE(f.sess->IsClosed()) << tc.name;
    auto o = f.sess->OpenStream();
    EXPECT_NE(o.error().Text().find(tc.want), std::string::npos) << tc.name;
  }
}

TEST(YamuxSession, DuplicateSynAndOversizedData) {
  {
    RawFixture f;
    f.peer.send(typeWindowUpdate, flagSYN, 2, 0);
    auto st = f.sess->AcceptStream().value();
    f.peer.send(typeWindowUpdate, flagSYN, 2, 0);
    std::array<uint8_t, 4> buf{};
    EXPECT_EQ(st->Read(buf).err.Text(), "stream reset: connection closed: duplicate stream initiated");
    EXPECT_TRUE(yamux::Is(st->Read(buf).err, ErrStreamReset));
  }
  {
    RawFixture f;
    auto s = f.sess->OpenStream().value();
    f.peer.recv();
    std::vector<uint8_t> big(262145);
    f.peer.send(typeData, flagACK, 1, static_cast<uint32_t>(big.size()), big);
    std::array<uint8_t, 4> buf{};
    EXPECT_NE(s->Read(buf).err.Text().find("receive window exceeded (remain: 262144, recv: 262145)"),
              std::string::npos);
  }
}

TEST(YamuxSession, CloseFailsStreamsWithShutdown) {
  auto p = MakeStreamPair();
  std::array<uint8_t, 4> buf{};
  // A read waiting on the stream is ended by the close.
  auto r = platform::net::nettest::DuringARead([&] { return p->a->Read(buf); }, [&] { p->client->Close(); });
  EXPECT_EQ(r.err, ErrSessionShutdown);
  EXPECT_EQ(r.err.Text(), "sent go away, code: 0");
  EXPECT_EQ(p->a->Write(runtime::AsBytes("x")).err, ErrSessionShutdown);
  EXPECT_TRUE(p->client->IsClosed());
  EXPECT_FALSE(p->client->Close());
  EXPECT_EQ(p->client->OpenStream().error(), ErrSessionShutdown);
  EXPECT_EQ(p->client->NumStreams(), 0);
  // The far side sees its connection end.
  EXPECT_TRUE(p->b->Read(buf).err);
}

TEST(YamuxSession, BlockedReadAndWriteEndAtDeadline) {
  auto p = MakeStreamPair();
  std::array<uint8_t, 4> buf{};
  auto r = platform::net::nettest::DuringARead([&] { return p->a->Read(buf); },
                                               [&] { p->a->SetReadDeadline(runtime::Now() - 1s); });
  EXPECT_EQ(r.err, ErrTimeout);
  // Cleared, the read waits again until data comes.
  p->a->SetReadDeadline(runtime::kNoDeadline);
  ASSERT_FALSE(p->b->Write(runtime::AsBytes("ok")).err);
  EXPECT_EQ(p->a->Read(buf).n, 2u);

  // A write waiting for window ends when its deadline is set: set once the
  // whole 256 KiB window has reached a peer that never grants more, so the
  // write is waiting for window by then.
  RawFixture f;
  auto s = f.sess->OpenStream().value();
  std::thread u([&] {
    size_t seen = 0;
    while (seen < initialStreamWindow && !::testing::Test::HasFailure()) {
      auto [h, body] = f.peer.recv();
      if (h.type == typeData) seen += body.size();
    }
    s->SetWriteDeadline(runtime::Now());
  });
  auto w = s->Write(pattern(300000, 0));
  u.join();
  EXPECT_EQ(w.n, 262144u);
  EXPECT_EQ(w.err, ErrTimeout);
}

TEST(YamuxSession, SilentPeerEndsWithKeepAliveTimeout) {
  auto cfg = QuietConfig();
  cfg->KeepAliveInterval = 30ms;
  cfg->ConnectionWriteTimeout = 100ms;
  RawFixture f(cfg);
  auto s = f.sess->OpenStream().value();
  ASSERT_FALSE(runtime::Go([conn = f.peer.conn] {
    std::array<uint8_t, 256> sink{};
    while (!conn->Read(sink).err) {
    }
  }));
  std::array<uint8_t, 4> buf{};
  auto r = s->Read(buf);
  EXPECT_TRUE(yamux::Is(r.err, ErrKeepAliveTimeout)) << r.err.Text();
  EXPECT_TRUE(f.sess->IsClosed());
  EXPECT_EQ(f.sess->OpenStream().error(), ErrKeepAliveTimeout);
}

// Keep-alive pings come from one task for the session's life: a peer that
// answers each of them never finds a task started for the next.
TEST(YamuxSession, KeepAlivePingsStartNoTaskEach) {
  auto cfg = QuietConfig();
  cfg->KeepAliveInterval = 20ms;
  RawFixture f(cfg);
  const size_t tasks = runtime::RunningTasks();  // the session's own among them
  for (int i = 0; i < 6; ++i) {
    auto [h, body] = f.peer.recv(/*skipPings=*/false);
    ASSERT_EQ(h.type, typePing);
    ASSERT_TRUE(h.flags & flagSYN);
    EXPECT_LE(runtime::RunningTasks(), tasks) << "ping " << i;
    f.peer.send(typePing, flagACK, 0, h.length);
  }
  EXPECT_FALSE(f.sess->IsClosed());
}

TEST(YamuxSession, FailedOpenLeavesNoStreamBehind) {
  // A carrier nobody reads: the send task blocks on its first write and the
  // send queue fills up.
  auto [a, b] = common::net::deadline::Pipe();
  auto cfg = QuietConfig();
  cfg->EnableKeepAlive = false;
  auto sess = Session::Client(a, cfg).value();
  std::vector<StreamPtr> opened;
  for (;;) {
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 100ms);
    auto s = sess->OpenStream(ctx);
    cancel();
    if (!s) {
      EXPECT_EQ(s.error(), ErrTimeout);
      break;
    }
    opened.push_back(*s);
    ASSERT_LT(opened.size(), 200u);
  }
  EXPECT_EQ(sess->NumStreams(), static_cast<int>(opened.size()));
  sess->Close();
  b->Close();
  EXPECT_TRUE(sess->Done()->Wait(runtime::DeadlineAfter(10s)));
}

}  // namespace
}  // namespace zantor::protocol::yamux
