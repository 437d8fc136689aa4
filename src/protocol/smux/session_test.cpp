#include "protocol/smux/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/net/deadline/pipe.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/stalled_conn.h"
#include "platform/net/nettest/wait.h"
#include "protocol/smux/stream_pair.h"
#include "runtime/io.h"
#include "runtime/task.h"

namespace zantor::protocol::smux {
namespace {

using namespace std::chrono_literals;
using common::net::deadline::ErrClosedPipe;
using runtime::ErrEOF;
using testing::MakeStreamPair;
using testing::TcpPair;

Config quiet(int version = 1) {
  Config c;
  c.Version = version;
  c.KeepAliveDisabled = true;
  return c;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 10));
  return v;
}

// The far end of a session's carrier, driven byte by byte by the test.
struct RawPeer {
  ConnPtr conn;
  void send(uint8_t ver, uint8_t cmd, uint32_t sid, std::span<const uint8_t> payload = {}) {
    std::vector<uint8_t> f(headerSize + payload.size());
    EncodeHeader(std::span<uint8_t, headerSize>(f.data(), headerSize), ver, cmd,
                 static_cast<uint16_t>(payload.size()), sid);
    std::copy(payload.begin(), payload.end(), f.begin() + headerSize);
    ASSERT_FALSE(conn->Write(f).err);
  }
  // The next frame, skipping keep-alives.
  std::pair<Header, std::vector<uint8_t>> recv() {
    for (;;) {
      std::array<uint8_t, headerSize> h{};
      EXPECT_FALSE(runtime::ReadFull(*conn, h).err);
      Header hd = DecodeHeader(h);
      std::vector<uint8_t> body(hd.length);
      if (hd.length) {
        EXPECT_FALSE(runtime::ReadFull(*conn, body).err);
      }
      if (hd.cmd != cmdNOP) return {hd, body};
    }
  }
};

struct RawFixture {
  std::shared_ptr<Session> sess;
  RawPeer peer;
  explicit RawFixture(Config c) {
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

class SmuxVersions : public ::testing::TestWithParam<int> {};

TEST_P(SmuxVersions, ConcurrentStreamsEchoIntact) {
  const size_t tasksBefore = runtime::RunningTasks();
  auto [x, y] = TcpPair();
  Config c = quiet(GetParam());
  auto client = Session::Client(x, c).value();
  auto server = Session::Server(y, c).value();
  ASSERT_FALSE(runtime::Go([server] {
    for (;;) {
      auto st = server->AcceptStream();
      if (!st) return;
      EXPECT_FALSE(runtime::Go([s = *st] {
        std::vector<uint8_t> buf(7000);
        for (;;) {
          auto r = s->Read(buf);
          if (r.err || s->Write(std::span(buf).first(r.n)).err) break;
        }
        s->Close();
      }));
    }
  }));
  constexpr int kStreams = 16;
  constexpr size_t kBytes = 300 * 1024;
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < kStreams; ++i) {
    ts.emplace_back([&, i] {
      auto s = client->OpenStream().value();
      auto data = pattern(kBytes, static_cast<uint8_t>(i));
      std::thread w([&] { EXPECT_FALSE(s->Write(data).err); });
      std::vector<uint8_t> got(kBytes);
      auto r = runtime::ReadFull(*s, got);
      w.join();
      if (!r.err && got == data) ++good;
      s->Close();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kStreams);
  client->Close();
  server->Close();
  EXPECT_TRUE(client->Done()->Wait(runtime::DeadlineAfter(10s)));
  EXPECT_TRUE(server->Done()->Wait(runtime::DeadlineAfter(10s)));
  // The accepting and echoing tasks end on the close too: they must not
  // outlive the test (run last, they met the process's exit still reading).
  EXPECT_TRUE(platform::net::nettest::TasksBackTo(tasksBefore));
}

// Whether the read is already waiting when the deadline moves or the
// session closes, or only about to begin, the outcome is the same.
TEST_P(SmuxVersions, BlockedCallsEndOnDeadlineAndSessionClose) {
  auto p = MakeStreamPair(quiet(GetParam()));
  std::vector<uint8_t> buf(16);
  auto read = [&] { return p->a->Read(buf); };
  // A read deadline set while the read waits ends it at once.
  auto r = platform::net::nettest::DuringARead(read, [&] { p->a->SetReadDeadline(runtime::Now() - 1s); });
  EXPECT_EQ(r.err, ErrTimeout);
  // Cleared again, a read waits; the session's close ends it.
  p->a->SetReadDeadline(runtime::kNoDeadline);
  r = platform::net::nettest::DuringARead(read, [&] { p->client->Close(); });
  EXPECT_EQ(r.err, ErrClosedPipe);
  EXPECT_TRUE(p->client->IsClosed());
  EXPECT_EQ(p->client->NumStreams(), 0);
  EXPECT_EQ(p->client->Close(), ErrClosedPipe);
  // Later reads and a stream close see the closed pipe.
  EXPECT_EQ(p->a->Read(buf).err, ErrClosedPipe);
  EXPECT_EQ(p->a->Close(), ErrClosedPipe);
}

TEST_P(SmuxVersions, CloseFromEitherSide) {
  auto p = MakeStreamPair(quiet(GetParam()));
  ASSERT_FALSE(p->a->Write(runtime::AsBytes("bye")).err);
  EXPECT_EQ(p->client->NumStreams(), 1);
  EXPECT_FALSE(p->a->Close());
  EXPECT_EQ(p->a->Close(), ErrClosedPipe);
  EXPECT_EQ(p->client->NumStreams(), 0);
  EXPECT_EQ(p->a->Write(runtime::AsBytes("x")).err, ErrClosedPipe);
  // The far side drains what came before the FIN, then sees the end.
  std::vector<uint8_t> buf(16);
  auto r = p->b->Read(buf);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "bye");
  EXPECT_EQ(p->b->Read(buf).err, ErrEOF);
  EXPECT_EQ(p->b->Write(runtime::AsBytes("x")).err, ErrEOF);
  // The finished stream stays counted until closed locally.
  EXPECT_EQ(p->server->NumStreams(), 1);
  EXPECT_FALSE(p->b->Close());
  EXPECT_EQ(p->server->NumStreams(), 0);
}

INSTANTIATE_TEST_SUITE_P(V, SmuxVersions, ::testing::Values(1, 2));

TEST(SmuxSession, WireIdsReadsAndDroppedFrames) {
  RawFixture f(quiet());
  auto s1 = f.sess->OpenStream().value();
  auto [h1, b1] = f.peer.recv();
  EXPECT_EQ(h1.cmd, cmdSYN);
  EXPECT_EQ(h1.sid, 3u);
  EXPECT_EQ(h1.ver, 1);
  auto s2 = f.sess->OpenStream().value();
  EXPECT_EQ(f.peer.recv().first.sid, 5u);

  auto payload = pattern(100, 1);
  f.peer.send(1, cmdPSH, 3, {});          // empty: nothing to read
  f.peer.send(1, cmdPSH, 99, payload);    // unknown id: dropped
  f.peer.send(1, cmdFIN, 99);             // unknown id: ignored
  f.peer.send(1, cmdPSH, 3, payload);
  f.peer.send(1, cmdPSH, 3, std::span(payload).first(5));
  f.peer.send(1, cmdFIN, 3);
  // A 10-byte buffer gets ten bytes at a time, never across two payloads.
  std::vector<uint8_t> got;
  std::vector<size_t> sizes;
  std::array<uint8_t, 10> buf{};
  for (;;) {
    auto r = s1->Read(buf);
    if (r.err) {
      EXPECT_EQ(r.err, ErrEOF);
      break;
    }
    ASSERT_GT(r.n, 0u);
    sizes.push_back(r.n);
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 5}));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin()));
  EXPECT_EQ(s1->Write(runtime::AsBytes("x")).err, ErrEOF);
  EXPECT_EQ(f.sess->NumStreams(), 2);
  EXPECT_FALSE(s1->Close());
  auto [hf, bf] = f.peer.recv();
  EXPECT_EQ(hf.cmd, cmdFIN);
  EXPECT_EQ(hf.sid, 3u);
  EXPECT_EQ(f.sess->NumStreams(), 1);
}

// A stream closed while the send task is stuck writing to a peer that does
// not read returns at once and ends the stream's blocked write; its FIN
// still follows the data once the carrier moves again.
TEST(SmuxSession, CloseDoesNotWaitForAStuckCarrier) {
  auto [a, b] = TcpPair();
  auto carrier = std::make_shared<platform::net::nettest::WriteStalledConn>(a);
  auto sess = Session::Client(carrier, quiet()).value();
  RawPeer peer{b};
  auto s = sess->OpenStream().value();
  EXPECT_EQ(peer.recv().first.cmd, cmdSYN);
  carrier->Stall();
  const auto data = pattern(1000, 1);
  IoResult w;
  std::thread writer([&] { w = s->Write(data); });
  ASSERT_TRUE(carrier->Stuck()->Wait(runtime::DeadlineAfter(20s)));
  // Close runs beside the test, so one that waits for the carrier fails
  // the wait below instead of holding the test.
  runtime::Signal closed;
  Error closeErr;
  std::thread closer([&] {
    closeErr = s->Close();
    closed.Fire();
  });
  EXPECT_TRUE(closed.Wait(runtime::DeadlineAfter(20s))) << "Close waited for the stuck carrier";
  writer.join();
  EXPECT_EQ(w.err, ErrClosedPipe);
  carrier->Resume();
  b->SetReadDeadline(runtime::DeadlineAfter(20s));
  auto [h, body] = peer.recv();
  EXPECT_EQ(h.cmd, cmdPSH);
  EXPECT_EQ(body, data);
  auto [hf, bf] = peer.recv();
  EXPECT_EQ(hf.cmd, cmdFIN);
  EXPECT_EQ(hf.sid, 3u);
  closer.join();
  EXPECT_FALSE(closeErr) << closeErr.Text();
  sess->Close();
  b->Close();
  EXPECT_TRUE(sess->Done()->Wait(runtime::DeadlineAfter(10s)));
}

// No thread for the session's loops: the session is refused and its
// connection closed, so the peer is not left waiting on a dead session.
TEST(SmuxSession, SessionWhoseTasksCannotStartClosesItsConn) {
  for (bool server : {false, true}) {
    auto [a, b] = TcpPair();
    runtime::detail::FailNextGoForTesting(1);
    auto s = server ? Session::Server(a, quiet(2)) : Session::Client(a, quiet(2));
    runtime::detail::FailNextGoForTesting(0);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(runtime::Is(s.error(), runtime::ErrNoTask)) << s.error().Text();
    std::array<uint8_t, 4> buf{};
    b->SetReadDeadline(runtime::DeadlineAfter(10s));
    EXPECT_EQ(b->Read(buf).err, ErrEOF);
    b->Close();
  }
}

TEST(SmuxSession, ForeignVersionIsInvalidProtocol) {
  RawFixture f(quiet(1));
  auto s = f.sess->OpenStream().value();
  f.peer.recv();
  // The stream's read ends with the session's error, whether it waited
  // when the frame came or begins after.
  f.peer.send(2, cmdNOP, 0);
  std::array<uint8_t, 4> buf{};
  auto r = s->Read(buf);
  EXPECT_EQ(r.err, ErrInvalidProtocol);
  EXPECT_EQ(r.err.Text(), "invalid protocol");
  EXPECT_TRUE(f.sess->IsClosed());
  EXPECT_EQ(f.sess->AcceptStream().error(), ErrInvalidProtocol);
  EXPECT_EQ(f.sess->OpenStream().error(), ErrClosedPipe);
}

TEST(SmuxSession, UnknownCommandIsInvalidProtocol) {
  RawFixture f(quiet(2));
  f.peer.send(2, 5, 0);
  EXPECT_EQ(f.sess->AcceptStream().error(), ErrInvalidProtocol);
}

TEST(SmuxSession, SilentPeerIsClosedByKeepAlive) {
  Config c;
  c.KeepAliveInterval = 20ms;
  c.KeepAliveTimeout = 100ms;
  RawFixture f(c);
  auto s = f.sess->OpenStream().value();
  // The peer reads (and so sees the NOPs) but never answers.
  ASSERT_FALSE(runtime::Go([conn = f.peer.conn] {
    std::array<uint8_t, 256> sink{};
    while (!conn->Read(sink).err) {
    }
  }));
  std::array<uint8_t, 4> buf{};
  EXPECT_EQ(s->Read(buf).err, ErrClosedPipe);
  EXPECT_TRUE(f.sess->IsClosed());
}

TEST(SmuxSession, FullAcceptQueueRefusesWithFin) {
  RawFixture f(quiet());
  // 1024 streams fill the accept queue of a session nobody accepts on; the
  // next one is refused at once and frames keep flowing.
  for (uint32_t i = 1; i <= 1025; ++i) f.peer.send(1, cmdSYN, 2 * i);
  auto [h, b] = f.peer.recv();
  EXPECT_EQ(h.cmd, cmdFIN);
  EXPECT_EQ(h.sid, 2050u);
  f.peer.send(1, cmdPSH, 2, runtime::AsBytes("hi"));
  auto st = f.sess->AcceptStream().value();
  std::array<uint8_t, 4> buf{};
  auto r = st->Read(buf);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "hi");
  EXPECT_EQ(f.sess->NumStreams(), 1024);
}

TEST(SmuxSession, AcceptDeadline) {
  RawFixture f(quiet());
  f.sess->SetDeadline(runtime::Now() + 30ms);
  EXPECT_EQ(f.sess->AcceptStream().error(), ErrTimeout);
}

TEST(SmuxSessionV2, WindowLimitsWritesAndReadsSendUpdates) {
  RawFixture f(quiet(2));
  auto s = f.sess->OpenStream().value();
  f.peer.recv();  // SYN
  // The peer never grants more: 262144 bytes leave, then the write waits
  // and ends at its deadline, set once the whole window has arrived (a
  // fixed one could pass first on a loaded machine).
  std::atomic<size_t> seen{0};
  std::thread drain([&] {
    while (seen.load() < 262144 && !::testing::Test::HasFailure()) {
      auto [h, b] = f.peer.recv();
      if (h.cmd == cmdPSH) seen += b.size();
    }
    s->SetWriteDeadline(runtime::Now());
  });
  auto w = s->Write(pattern(300000, 0));
  drain.join();
  EXPECT_EQ(w.n, 262144u);
  EXPECT_EQ(w.err, ErrTimeout);
  EXPECT_EQ(seen.load(), 262144u);

  // The first delivering read sends UPD(consumed, MaxStreamBuffer).
  f.peer.send(2, cmdPSH, 3, pattern(1000, 2));
  std::vector<uint8_t> buf(2000);
  EXPECT_EQ(s->Read(buf).n, 1000u);
  auto [hu, bu] = f.peer.recv();
  ASSERT_EQ(hu.cmd, cmdUPD);
  uint32_t consumed = 0, window = 0;
  DecodeUpd(std::span<const uint8_t, updSize>(bu.data(), updSize), consumed, window);
  EXPECT_EQ(consumed, 1000u);
  EXPECT_EQ(window, 65536u);

  // A peer claiming more consumed than was sent fails the next write. The
  // data after the update shows it was taken in: frames are handled in
  // order.
  auto upd = EncodeUpd(262144 + 10, 65536);
  f.peer.send(2, cmdUPD, 3, upd);
  f.peer.send(2, cmdPSH, 3, runtime::AsBytes("after"));
  EXPECT_EQ(s->Read(buf).n, 5u);
  s->SetWriteDeadline(runtime::kNoDeadline);
  auto r = s->Write(runtime::AsBytes("x"));
  EXPECT_EQ(r.err, ErrConsumed);
  EXPECT_EQ(r.n, 0u);
}

TEST(SmuxSessionV2, BlockedWriteEndsOnSessionClose) {
  RawFixture f(quiet(2));
  auto s = f.sess->OpenStream().value();
  // The session closes once the whole window has reached the peer, which
  // never grants more: the rest of the write waits for an update that
  // only the close ends.
  std::thread c([&] {
    size_t seen = 0;
    while (seen < 262144 && !::testing::Test::HasFailure()) {
      auto [h, b] = f.peer.recv();
      if (h.cmd == cmdPSH) seen += b.size();
    }
    f.sess->Close();
  });
  auto w = s->Write(pattern(300000, 0));
  c.join();
  EXPECT_EQ(w.n, 262144u);
  EXPECT_EQ(w.err, ErrClosedPipe);
}

}  // namespace
}  // namespace zantor::protocol::smux
