#include "transport/sudoku/multiplex/session.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/net/deadline/pipe.h"
#include "platform/bufio/forward.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/stalled_conn.h"
#include "platform/net/nettest/wait.h"
#include "runtime/clock.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "transport/sudoku/connutil/connutil.h"

namespace zantor::transport::sudoku::multiplex {
namespace {

namespace nettest = platform::net::nettest;
using runtime::AsBytes;
using namespace std::chrono_literals;

struct Frame {
  uint8_t type;
  uint32_t id;
  std::string payload;
};

// The far end of a client session, speaking raw frames.
struct RawPeer {
  SessionPtr client;
  platform::net::ConnPtr conn;
  std::shared_ptr<void> keep;

  static RawPeer Make() {
    auto p = nettest::TcpPair();
    EXPECT_TRUE(p.ok());
    RawPeer r;
    r.client = *Session::NewClientSession(p->a);
    r.conn = p->b;
    r.keep = p->keep;
    r.conn->SetReadDeadline(runtime::DeadlineAfter(20s));
    return r;
  }
  Frame read() {
    uint8_t h[9];
    auto hr = runtime::ReadFull(*conn, h);
    EXPECT_FALSE(hr.err) << hr.err.Text();
    Frame f{h[0], connutil::Be32(h + 1), std::string(connutil::Be32(h + 5), '\0')};
    if (!f.payload.empty()) {
      EXPECT_FALSE(runtime::ReadFull(*conn, std::span(reinterpret_cast<uint8_t*>(f.payload.data()), f.payload.size())).err);
    }
    return f;
  }
  void send(uint8_t type, uint32_t id, std::string_view payload = "", int64_t lenOverride = -1) {
    std::string f(9, '\0');
    f[0] = char(type);
    connutil::PutBe32(reinterpret_cast<uint8_t*>(&f[1]), id);
    connutil::PutBe32(reinterpret_cast<uint8_t*>(&f[5]), uint32_t(lenOverride >= 0 ? lenOverride : int64_t(payload.size())));
    f.append(payload);
    ASSERT_FALSE(conn->Write(AsBytes(f)).err);
  }
};

std::string readAll(const StreamPtr& s) {
  std::string out;
  uint8_t b[65536];
  s->SetReadDeadline(runtime::DeadlineAfter(20s));
  for (;;) {
    auto r = s->Read(b);
    if (r.err) break;
    out.append(b, b + r.n);
  }
  return out;
}

TEST(SudokuMux, FramesAndIds) {
  auto p = RawPeer::Make();
  auto st = p.client->OpenStream(AsBytes("target"));
  ASSERT_TRUE(st.ok());
  Frame open = p.read();
  EXPECT_EQ(open.type, kOpen);
  EXPECT_EQ(open.id, 1u);
  EXPECT_EQ(open.payload, "target");
  ASSERT_FALSE((*st)->Write(std::vector<uint8_t>(300000, 'z')).err);
  for (size_t want : {131072u, 131072u, 37856u}) {
    Frame f = p.read();
    EXPECT_EQ(f.type, kData);
    EXPECT_EQ(f.payload.size(), want);
  }
  // Opening data over the frame limit: refused, no stream left, session up.
  auto big = p.client->OpenStream(std::vector<uint8_t>(262145));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Text(), "mux open failed: mux payload too large: 262145");
  EXPECT_EQ(p.client->streamCountForTest(), 1u);
  EXPECT_FALSE(p.client->IsClosed());
  // Ids wrap to 1 and skip one still in use (stream 1 above).
  p.client->setNextIDForTest(0xFFFFFFFE);
  auto a = p.client->OpenStream({});
  auto b = p.client->OpenStream({});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->ID(), 0xFFFFFFFFu);
  EXPECT_EQ((*b)->ID(), 2u);  // 1 is still live
  EXPECT_EQ(p.read().id, 0xFFFFFFFFu);
  EXPECT_EQ(p.read().payload.size(), 0u);
}

TEST(SudokuMux, ResetsFinsAndIgnoredData) {
  auto p = RawPeer::Make();
  auto s1 = *p.client->OpenStream({});
  auto s2 = *p.client->OpenStream({});
  p.read();
  p.read();
  p.send(kData, 0, "keep-alive data on stream 0");
  p.send(kData, 99, "unknown stream");
  p.send(kData, 1, "queued");
  p.send(kReset, 1, "  busy \n");
  p.send(kReset, 2);
  uint8_t b[64];
  auto r = s1->Read(b);
  EXPECT_EQ(std::string(b, b + r.n), "queued");
  EXPECT_EQ(s1->Read(b).err.Text(), "busy");
  EXPECT_EQ(s2->Read(b).err.Text(), "reset");
  // Half-close: after our FIN, the peer's FIN removes the stream.
  auto s3 = *p.client->OpenStream({});
  p.read();
  ASSERT_FALSE(s3->CloseWrite());
  Frame fin = p.read();
  EXPECT_EQ(fin.type, kFin);
  EXPECT_TRUE(runtime::Is(s3->Write(AsBytes("x")).err, common::net::deadline::ErrClosedPipe));
  p.send(kData, fin.id, "still readable");
  p.send(kFin, fin.id);
  EXPECT_EQ(readAll(s3), "still readable");
  EXPECT_EQ(p.client->streamCountForTest(), 0u);
  // Close after CloseWrite sends no second FIN; CloseRead drops data
  // silently.
  auto s4 = *p.client->OpenStream({});
  p.read();
  s4->CloseRead();
  p.send(kData, s4->ID(), "dropped");
  s4->CloseWrite();
  s4->Close();
  EXPECT_EQ(p.read().type, kFin);
  auto s5 = *p.client->OpenStream(AsBytes("next"));
  EXPECT_EQ(p.read().payload, "next");  // no second FIN in between
  (void)s5;
}

TEST(SudokuMux, ReceiveQueueBound) {
  auto p = RawPeer::Make();
  auto s = *p.client->OpenStream({});
  p.read();
  std::string chunk(0x40000, 'q');
  for (int i = 0; i < 16; i++) p.send(kData, 1, chunk);  // exactly 4 MiB
  p.send(kData, 1, "!");
  Frame reset = p.read();
  EXPECT_EQ(reset.type, kReset);
  EXPECT_EQ(reset.payload, "mux receive queue full");
  EXPECT_EQ(p.read().type, kFin);
  std::string got = readAll(s);
  EXPECT_EQ(got.size(), size_t(0x400000));
  uint8_t b[4];
  EXPECT_EQ(s->Read(b).err.Text(), "mux receive queue full");
}

TEST(SudokuMux, ProtocolErrorsEndTheSession) {
  struct Case {
    uint8_t type;
    uint32_t id;
    std::string payload;
    int64_t len;
    const char* err;
  } cases[] = {{kPing, 1, "", -1, "invalid mux ping frame"},
               {kPong, 0, "x", -1, "invalid mux pong frame"},
               {9, 0, "", -1, "unknown mux frame type: 9"},
               {kData, 1, "", 0x40001, "invalid mux frame length: 262145"}};
  for (const auto& c : cases) {
    auto p = RawPeer::Make();
    auto s = *p.client->OpenStream({});
    p.read();
    p.send(c.type, c.id, c.payload, c.len);
    uint8_t b[4];
    s->SetReadDeadline(runtime::DeadlineAfter(20s));
    EXPECT_EQ(s->Read(b).err.Text(), c.err);
    EXPECT_TRUE(p.client->IsClosed());
    EXPECT_EQ(p.client->OpenStream({}).error().Text(), c.err);
  }
  // A ping is answered; the peer's open is refused.
  auto p = RawPeer::Make();
  p.send(kPing, 0);
  EXPECT_EQ(p.read().type, kPong);
  p.send(kOpen, 7, "x");
  Frame r = p.read();
  EXPECT_EQ(r.type, kReset);
  EXPECT_EQ(r.payload, "unexpected open");
}

TEST(SudokuMux, KeepaliveAndDeadlines) {
  runtime::ManualClock clock;
  auto p = RawPeer::Make();
  p.conn->SetReadDeadline(runtime::kNoDeadline);  // the test moves time
  auto s = *p.client->OpenStream({});
  p.read();
  // A read deadline ends a waiting read (the wire has none of its own). It
  // is set before the reader starts: set in the reader, a late start would
  // put it after the time moved and the read would wait forever; a reader
  // that starts after the move finds it passed.
  s->SetReadDeadline(runtime::Now() + 5s);
  std::thread reader([&] {
    uint8_t b[4];
    auto r = s->Read(b);
    EXPECT_TRUE(runtime::Is(r.err, runtime::ErrDeadlineExceeded)) << r.err.Text();
  });
  clock.Advance(6s);
  reader.join();
  s->SetWriteDeadline(runtime::Now() - 1s);
  EXPECT_TRUE(runtime::Is(s->Write(AsBytes("x")).err, runtime::ErrDeadlineExceeded));
  // Ping mode with a silent peer, from the session's start: pings at 15,
  // 30, 45 s; at 60 s more than 45 s have passed since the last pong.
  p = RawPeer::Make();
  p.conn->SetReadDeadline(runtime::kNoDeadline);
  s = *p.client->OpenStream({});
  p.read();
  p.client->startKeepaliveMode(15s, true);
  for (int i = 0; i < 3; i++) {
    clock.Advance(15s);
    EXPECT_EQ(p.read().type, kPing) << i;
  }
  clock.Advance(15s);
  uint8_t b[4];
  s->SetReadDeadline(runtime::kNoDeadline);
  EXPECT_EQ(s->Read(b).err.Text(), "mux keepalive timeout");
}

TEST(SudokuMux, IdleKeepaliveOnlyWhenIdle) {
  runtime::ManualClock clock;
  auto p = RawPeer::Make();
  p.conn->SetReadDeadline(runtime::kNoDeadline);
  p.client->startKeepaliveMode(15s, false);
  clock.Advance(10s);
  auto s = *p.client->OpenStream(AsBytes("o"));  // a write at 10 s
  p.read();
  clock.Advance(5s);  // tick at 15 s: written 5 s ago, nothing sent
  clock.Advance(15s);  // tick at 30 s: idle for 20 s
  Frame f = p.read();
  EXPECT_EQ(f.type, kData);
  EXPECT_EQ(f.id, 0u);
  EXPECT_TRUE(f.payload.empty());
  (void)s;
}

// Waits in real time, whatever clock the runtime follows: a hang fails
// here, not in ctest.
template <class T>
bool ready(const std::future<T>& f) {
  return f.wait_for(20s) == std::future_status::ready;
}

// Runs fn as a task; ready() tells whether it returned.
std::future<void> inTask(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  EXPECT_FALSE(runtime::Go([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }));
  return f;
}

// The far end of a client session whose writes stall once asked to: the
// server stopped reading.
struct StalledPeer : RawPeer {
  std::shared_ptr<nettest::WriteStalledConn> stalled;

  static StalledPeer Make() {
    auto p = nettest::TcpPair();
    EXPECT_TRUE(p.ok());
    StalledPeer r;
    r.stalled = std::make_shared<nettest::WriteStalledConn>(p->a);
    r.client = *Session::NewClientSession(r.stalled);
    r.conn = p->b;
    r.keep = p->keep;
    r.conn->SetReadDeadline(runtime::DeadlineAfter(20s));
    return r;
  }
  // Opens a stream, then stalls the connection under a write of it that
  // never ends by itself (it has no deadline); the write's error comes in
  // *done.
  StreamPtr stuckWriter(std::future<runtime::Error>* done) {
    auto st = *client->OpenStream(AsBytes("upload"));
    EXPECT_EQ(read().type, kOpen);
    stalled->Stall();
    auto out = std::make_shared<std::promise<runtime::Error>>();
    *done = out->get_future();
    EXPECT_FALSE(
        runtime::Go([st, out] { out->set_value(st->Write(std::vector<uint8_t>(100000, 'u')).err); }));
    EXPECT_TRUE(stalled->Stuck()->Wait(runtime::DeadlineAfter(20s)));
    return st;
  }
};

// A server that stops reading while a request uploads and then opens
// streams by the thousand: each open is owed a reset, which costs a queued
// frame and no task; past the bound of owed frames the session ends, which
// ends the request's read and sets its stuck write free.
TEST(SudokuMux, AServerThatOpensStreamsAndStopsReadingStartsNoTasks) {
  size_t before = runtime::RunningTasks();
  auto p = StalledPeer::Make();
  std::future<runtime::Error> written;
  auto req = p.stuckWriter(&written);
  // The client's two tasks and the stuck writer.
  EXPECT_LE(runtime::RunningTasks(), before + 3);
  std::string opens;
  for (uint32_t i = 0; i < 4000; i++) {
    std::string f(9, '\0');
    f[0] = char(kOpen);
    connutil::PutBe32(reinterpret_cast<uint8_t*>(&f[1]), 1000 + 2 * i);
    opens += f;
  }
  ASSERT_FALSE(p.conn->Write(AsBytes(opens)).err);
  uint8_t b[16];
  req->SetReadDeadline(runtime::DeadlineAfter(20s));
  EXPECT_EQ(req->Read(b).err.Text(), "mux control queue full");
  EXPECT_LE(runtime::RunningTasks(), before + 3);
  ASSERT_TRUE(ready(written));
  EXPECT_TRUE(written.get()) << "the stuck write ended without an error";
  EXPECT_TRUE(ready(inTask([req] { req->Close(); })));
}

// The request beside a stuck writer keeps its deadlines and closes at once;
// what the session owes then (pong, resets, the request's FIN) waits for its
// turn for kControlWriteTimeout, after which the session ends and the
// writer is free.
TEST(SudokuMux, ARequestBesideAStuckWriterEndsByItsDeadline) {
  runtime::ManualClock clock;
  auto p = StalledPeer::Make();
  auto req = *p.client->OpenStream(AsBytes("request"), runtime::Now() + 5s);
  EXPECT_EQ(p.read().type, kOpen);
  std::future<runtime::Error> written;
  auto writer = p.stuckWriter(&written);
  // Deadlines are set before the calls that wait on them start, so a call
  // that starts after the clock moved finds them passed.
  const runtime::TimePoint dl = runtime::Now() + 5s;
  // An open waits behind the writer until its caller's deadline.
  auto late = inTask([&] {
    auto st = p.client->OpenStream(AsBytes("late"), dl);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(runtime::Is(st.error(), runtime::ErrDeadlineExceeded)) << st.error().Text();
  });
  // A few opens and a ping from the server are owed answers; the reader
  // goes on and hands over what comes after them.
  for (uint32_t id : {2u, 4u, 6u}) p.send(kOpen, id, "x");
  p.send(kPing, 0);
  p.send(kData, req->ID(), "answer");
  uint8_t b[16];
  req->SetReadDeadline(dl);
  req->SetWriteDeadline(dl);
  auto r = req->Read(b);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(b, b + r.n), "answer");
  // The first owed frame's wait counts kControlWriteTimeout from when the
  // control task starts it: the clock moves only once it waits, or the
  // moves below could all come before that start and never reach its end.
  ASSERT_TRUE(nettest::Eventually([&] { return p.client->ownFramesWaitingForTest() > 0; },
                                  "an owed frame waiting for its turn"));
  // Its write and its next read wait until their deadlines.
  runtime::IoResult w, rd;
  auto io = inTask([&] {
    w = req->Write(AsBytes("more"));
    rd = req->Read(b);
  });
  clock.Advance(6s);
  ASSERT_TRUE(ready(io));
  ASSERT_TRUE(ready(late));
  EXPECT_TRUE(runtime::Is(w.err, runtime::ErrDeadlineExceeded)) << w.err.Text();
  EXPECT_TRUE(runtime::Is(rd.err, runtime::ErrDeadlineExceeded)) << rd.err.Text();
  EXPECT_FALSE(p.client->IsClosed());
  EXPECT_TRUE(ready(inTask([req] { req->Close(); })));
  // The owed frames give up after kControlWriteTimeout.
  clock.Advance(kControlWriteTimeout);
  ASSERT_TRUE(ready(written));
  EXPECT_TRUE(runtime::Is(written.get(), runtime::ErrClosed));
  EXPECT_TRUE(p.client->IsClosed());
  EXPECT_EQ(p.client->closedErr().Text(), "mux control write timeout");
  writer->Close();
}

// Closing the stream whose frame is stuck on the connection cuts it: the
// session ends, and the write returns.
TEST(SudokuMux, ClosingTheStuckWriterCutsItsFrame) {
  auto p = StalledPeer::Make();
  std::future<runtime::Error> written;
  auto writer = p.stuckWriter(&written);
  EXPECT_TRUE(ready(inTask([writer] { writer->Close(); })));
  ASSERT_TRUE(ready(written));
  runtime::Error werr = written.get();
  EXPECT_TRUE(werr.HasKind(runtime::ErrorKind::Closed)) << werr.Text();
  EXPECT_EQ(p.client->closedErr().Text(), "mux write cut by close");
}

// Opens racing the session's close: every stream an open hands out is
// closed with the session (a read returns at once, not at its deadline),
// and nothing keeps the session alive afterwards. The race is narrow (an
// open that adds its stream just after the close took the table), so
// several openers spin against each close, many times over.
TEST(SudokuMux, OpensRacingTheCloseLeaveNoStreamOpen) {
  constexpr int kRounds = 400;
  constexpr int kOpeners = 4;
  for (int round = 0; round < kRounds; round++) {
    auto p = RawPeer::Make();
    std::weak_ptr<Session> session = p.client;
    std::atomic<int> opened{0};
    std::vector<std::vector<StreamPtr>> streams(kOpeners);
    std::vector<std::future<void>> openers;
    for (int k = 0; k < kOpeners; k++) {
      openers.push_back(std::async(std::launch::async, [&, k, client = p.client] {
        for (;;) {
          auto st = client->OpenStream({});
          if (!st) return;
          streams[k].push_back(*st);
          opened++;
        }
      }));
    }
    while (opened.load() < kOpeners) std::this_thread::yield();
    p.client->Close();
    for (auto& o : openers) o.wait();
    int leftOpen = 0;
    uint8_t b[1];
    for (auto& list : streams) {
      for (auto& st : list) {
        st->SetReadDeadline(runtime::Now());
        if (runtime::Is(st->Read(b).err, runtime::ErrDeadlineExceeded)) leftOpen++;
      }
    }
    ASSERT_EQ(leftOpen, 0) << "round " << round;
    streams.clear();
    openers.clear();  // their tasks' states hold the session too
    p.client.reset();
    ASSERT_TRUE(nettest::Eventually([&] { return session.expired(); }, "the session's end")) << "round " << round;
  }
}

// The serving side's connection: it gives its session no more than limit
// bytes, then waits for its close. Past that, the client's writes fill the
// loopback connection and block, however quickly the serving session takes
// in what it gets (on a fast turn it took in all 256 MiB of the blocked-write
// case).
class readLimited final : public platform::bufio::ForwardingConn<> {
 public:
  readLimited(platform::net::ConnPtr c, size_t limit) : ForwardingConn(std::move(c)), left_(limit) {}
  runtime::IoResult Read(std::span<uint8_t> p) override {
    const size_t left = left_.load();
    if (left == 0) {
      closed_->Wait();
      return {0, runtime::ErrClosed};
    }
    auto r = inner_->Read(p.first(std::min(p.size(), left)));
    left_ -= r.n;
    return r;
  }
  runtime::Error Close() override {
    closed_->Fire();
    return inner_->Close();
  }

 private:
  std::atomic<size_t> left_;
  runtime::SignalPtr closed_ = runtime::NewSignal();
};

runtime::Result<nettest::ConnPair> muxPair() {
  auto p = nettest::TcpPair();
  if (!p) return p.error();
  auto accepted = std::make_shared<runtime::Chan<StreamPtr>>(1);
  // The serving side buffers without bound, as a server's socket would: a
  // real one resets a stream that passes 4 MiB unread, which would end the
  // case of a writer whose peer never reads before its Close does. Its
  // connection stops at 2 MiB, past what any other case sends.
  auto server = Session::newSession(
      std::make_shared<readLimited>(p->b, size_t{2} << 20),
      [accepted](StreamPtr s, std::vector<uint8_t>) { accepted->Send(s); }, SIZE_MAX);
  if (!server) return server.error();
  auto client = Session::NewClientSession(p->a);
  if (!client) return client.error();
  auto st = (*client)->OpenStream(AsBytes("t"));
  if (!st) return st.error();
  auto got = accepted->Recv();
  if (!got) return runtime::Error::New("no stream accepted");
  auto keep = std::make_shared<std::tuple<SessionPtr, SessionPtr, std::shared_ptr<void>>>(*client, *server, p->keep);
  return nettest::ConnPair{*st, *got, keep};
}

ZANTOR_CONN_CONTRACT(SudokuMuxStream, muxPair);

}  // namespace
}  // namespace zantor::transport::sudoku::multiplex
