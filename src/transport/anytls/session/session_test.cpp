// The session against a scripted server end: what it writes, write by
// write (the padding walk), and how it answers the server's frames. The
// pool over sessions like these follows.
#include "transport/anytls/session/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "runtime/clock.h"
#include "runtime/task.h"
#include "transport/anytls/session/client.h"
#include "transport/anytls/session/recorder_test_util.h"

namespace zantor::transport::anytls::session {
namespace {

namespace deadline = common::net::deadline;
using namespace std::chrono_literals;
using platform::net::nettest::AdvanceUntil;
using platform::net::nettest::Eventually;

struct sessionFixture {
  std::shared_ptr<sessionRecorder> conn;
  deadline::PipePtr server;  // write the server's frames here
  PaddingCellPtr cell;
  SessionPtr sess;

  explicit sessionFixture(std::string_view scheme = DefaultPaddingScheme) {
    auto [a, b] = deadline::Pipe();
    conn = std::make_shared<sessionRecorder>(a);
    server = b;
    cell = std::make_shared<PaddingCell>(NewPaddingFactory(scheme));
    sess = std::make_shared<Session>(conn, cell);
    sess->Run();
  }
  ~sessionFixture() {
    sess->Close();
    server->Close();
    WaitSoleOwner(sess);
  }
  void send(uint8_t cmd, uint32_t sid, std::string_view payload = {}) {
    auto f = EncodeFrame(cmd, sid, runtime::AsBytes(payload));
    ASSERT_FALSE(server->Write(f).err);
  }
  void sendRaw(const Bytes& b) { ASSERT_FALSE(server->Write(b).err); }
};

TEST(AnyTLSSession, FirstPacketCarriesSettingsSynAndData) {
  sessionFixture fx;
  EXPECT_TRUE(fx.conn->Writes().empty());  // SETTINGS is held back
  auto s = fx.sess->OpenStream();
  ASSERT_TRUE(s);
  EXPECT_TRUE(fx.conn->Writes().empty());  // so is SYN
  const std::string addr = "\x03\x0b" "example.com\x01\xbb";
  ASSERT_FALSE((*s)->Write(runtime::AsBytes(addr)).err);
  auto ws = fx.conn->Writes();
  EXPECT_GE(ws[0].size(), 100u);
  EXPECT_LT(ws[0].size(), 400u);
  auto fs = parseFrames(concat(ws));
  // The 105 bytes leave as one write of the drawn size, filled by a WASTE
  // frame when the gap is above 7; a size below 105 takes the first bytes
  // and the rest follows.
  ASSERT_LE(ws.size(), 2u);
  ASSERT_EQ(fs.size(), ws.size() == 1 && ws[0].size() > 105 ? 4u : 3u);
  if (fs.size() == 4) {
    EXPECT_EQ(fs[3].cmd, cmdWaste);
    EXPECT_EQ(fs[3].sid, 0u);
  }
  EXPECT_EQ(fs[0].cmd, cmdSettings);
  auto settings = StringMapFromBytes(std::string(fs[0].payload.begin(), fs[0].payload.end()));
  EXPECT_EQ(settings, (StringMap{{"v", "2"}, {"client", "zantor/1.10.0"},
                                 {"padding-md5", "75cff2ad89aadf5e257059ee571ebe11"}}));
  EXPECT_EQ(fs[1].cmd, cmdSYN);
  EXPECT_EQ(fs[1].sid, 1u);
  EXPECT_EQ(fs[2].cmd, cmdPSH);
  EXPECT_EQ(std::string(fs[2].payload.begin(), fs[2].payload.end()), addr);
}

// The padding walk with fixed sizes: the writes each packet gives.
TEST(AnyTLSSession, PaddingWalk) {
  sessionFixture fx(
      "stop=5\n0=30-30\n1=50-50\n2=450-450,c,600-600,c,700-700,c,800-800\n3=9-9,600-600\n4=20-20");
  auto s = *fx.sess->OpenStream();
  auto write = [&](size_t frameSize) {
    Bytes data(frameSize - kHeaderSize, 'd');
    size_t before = fx.conn->Writes().size();
    EXPECT_FALSE(s->Write(data).err);
    auto ws = fx.conn->Writes();
    std::vector<size_t> sizes;
    for (size_t i = before; i < ws.size(); i++) sizes.push_back(ws[i].size());
    return sizes;
  };
  // Packet 1: SETTINGS+SYN+PSH are longer than 50: 50 bytes, then the rest.
  auto p1 = write(60);
  ASSERT_EQ(p1.size(), 2u);
  EXPECT_EQ(p1[0], 50u);
  // Packet 2, 1200 bytes: 450, 600, then 150 data bytes and a 550-byte WASTE
  // frame in one write of 700; the check mark after it ends the walk.
  EXPECT_EQ(write(1200), (std::vector<size_t>{450, 600, 700}));
  auto last = fx.conn->Writes().back();
  EXPECT_EQ(last[150], cmdWaste);
  EXPECT_EQ(size_t(last[155]) << 8 | last[156], 543u);
  // Packet 3, 5 bytes... a frame is at least 7: use a 9-byte record with 8
  // bytes (gap 1, too small for WASTE), then the separate WASTE of 600+7.
  EXPECT_EQ(write(8), (std::vector<size_t>{8, 607}));
  // Packet 4: exactly 20 with a 13-byte frame (gap 7: no WASTE).
  EXPECT_EQ(write(13), (std::vector<size_t>{13}));
  // Packet 5 and later: unpadded, even after a scheme with a later stop.
  EXPECT_EQ(write(30), (std::vector<size_t>{30}));
  ASSERT_TRUE(UpdatePaddingScheme("stop=30\n6=500-500", *fx.cell));
  EXPECT_EQ(write(30), (std::vector<size_t>{30}));
}

TEST(AnyTLSSession, LongWriteSplitsIntoFrames) {
  sessionFixture fx("stop=0");
  auto s = *fx.sess->OpenStream();
  Bytes data(65535 * 2 + 10, 'x');
  auto r = s->Write(data);
  EXPECT_EQ(r.n, data.size());
  auto fs = parseFrames(concat(fx.conn->Writes()));
  size_t carried = 0;
  for (const auto& f : fs) {
    if (f.cmd == cmdPSH) {
      EXPECT_LE(f.payload.size(), 65535u);
      carried += f.payload.size();
    }
  }
  EXPECT_EQ(carried, data.size());
}

// The server's control frames, one fixture each.
TEST(AnyTLSSession, ServerFrames) {
  {  // SYNACK with a text fails that stream alone and sends its FIN.
    sessionFixture fx("stop=0");
    auto a = *fx.sess->OpenStream();
    ASSERT_FALSE(a->Write(runtime::AsBytes("a")).err);
    a->Close();
    auto b = *fx.sess->OpenStream();
    ASSERT_FALSE(b->Write(runtime::AsBytes("b")).err);
    fx.send(cmdSYNACK, 2, "x");
    uint8_t buf[8];
    auto r = b->Read(buf);
    EXPECT_EQ(r.err.Text(), "remote: x");
    EXPECT_TRUE(fx.conn->WaitFor([](auto& ws) { return hasFrame(ws, cmdFIN, 2); }));
    EXPECT_FALSE(fx.sess->IsClosed());
    // A second close sends no second FIN and returns the first error.
    size_t n = fx.conn->Writes().size();
    EXPECT_EQ(b->Close().Text(), "remote: x");
    EXPECT_EQ(fx.conn->Writes().size(), n);
  }
  {  // HEART_REQUEST is answered with the same id; a server SYN with FIN;
     // command 11 carries no payload: the next header follows at once.
    sessionFixture fx("stop=0");
    auto s = *fx.sess->OpenStream();
    ASSERT_FALSE(s->Write(runtime::AsBytes("a")).err);
    fx.send(cmdHeartRequest, 9);
    EXPECT_TRUE(fx.conn->WaitFor([](auto& ws) { return hasFrame(ws, cmdHeartResponse, 9); }));
    fx.send(cmdSYN, 100);
    EXPECT_TRUE(fx.conn->WaitFor([](auto& ws) { return hasFrame(ws, cmdFIN, 100); }));
    fx.sendRaw({11, 0, 0, 0, 0, 0, 4});
    fx.send(cmdPSH, 1, "data");
    uint8_t buf[8];
    auto r = s->Read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(std::string(buf, buf + r.n), "data");
    // FIN from the server: data before it was read; then the closed error.
    fx.send(cmdFIN, 1);
    r = s->Read(buf);
    EXPECT_TRUE(runtime::Is(r.err, runtime::ErrClosed));
  }
  {  // UPDATE_PADDING_SCHEME: a valid scheme replaces the client's, an
     // invalid one (also one of 65535 bytes) leaves it; SERVER_SETTINGS.
    sessionFixture fx("stop=0");
    auto s = *fx.sess->OpenStream();  // frames are held back until then
    ASSERT_FALSE(s->Write(runtime::AsBytes("a")).err);
    fx.send(cmdUpdatePaddingScheme, 0, "stop=3\n0=10-10");
    fx.send(cmdUpdatePaddingScheme, 0, std::string(65535, 'z'));
    fx.send(cmdServerSettings, 0, "v=2");
    fx.send(cmdHeartRequest, 1);  // a marker: all above were handled
    EXPECT_TRUE(fx.conn->WaitFor([](auto& ws) { return hasFrame(ws, cmdHeartResponse, 1); }));
    EXPECT_EQ(fx.cell->Load()->RawScheme, "stop=3\n0=10-10");
    EXPECT_EQ(fx.sess->PeerVersion(), 2);
  }
}

// Frames that end the session: an ALERT, a truncated header or payload.
TEST(AnyTLSSession, BadInputEndsTheSession) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool closeAfter;  // the server end closes after sending
  } cases[] = {
      {"alert", EncodeFrame(cmdAlert, 0, runtime::AsBytes("bye")), false},
      {"truncated header", {2, 0, 0}, true},
      {"truncated payload", {2, 0, 0, 0, 1, 0, 10, 'a', 'b'}, true},
  };
  for (const auto& c : cases) {
    sessionFixture fx("stop=0");
    auto s = *fx.sess->OpenStream();
    ASSERT_FALSE(s->Write(runtime::AsBytes("a")).err);
    fx.sendRaw(c.bytes);
    if (c.closeAfter) fx.server->Close();
    uint8_t buf[8];
    auto r = s->Read(buf);
    EXPECT_TRUE(runtime::Is(r.err, runtime::ErrClosed)) << c.name << ": " << r.err.Text();
    EXPECT_TRUE(fx.conn->WaitFor([&](auto&) { return fx.sess->IsClosed(); })) << c.name;
    EXPECT_TRUE(runtime::Is(fx.sess->Close(), deadline::ErrClosedPipe)) << c.name;
  }
  {  // an empty ALERT and a 65535-byte PSH for an unknown id are dropped
    sessionFixture fx("stop=0");
    auto s = *fx.sess->OpenStream();
    ASSERT_FALSE(s->Write(runtime::AsBytes("a")).err);
    fx.send(cmdAlert, 0);
    fx.send(cmdPSH, 77, std::string(65535, 'p'));
    fx.send(cmdPSH, 1, "ok");
    uint8_t buf[8];
    auto r = s->Read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(std::string(buf, buf + r.n), "ok");
  }
}

TEST(AnyTLSSession, MissingSynAckEndsSessionAfterThreeSeconds) {
  runtime::ManualClock clock;
  sessionFixture fx("stop=0");
  auto a = *fx.sess->OpenStream();  // stream 1: no watchdog
  ASSERT_FALSE(a->Write(runtime::AsBytes("a")).err);
  fx.send(cmdServerSettings, 0, "v=2");
  fx.send(cmdHeartRequest, 1);
  ASSERT_TRUE(fx.conn->WaitFor([](auto& ws) { return hasFrame(ws, cmdHeartResponse, 1); }));
  ASSERT_EQ(fx.sess->PeerVersion(), 2);
  clock.Advance(10s);
  EXPECT_FALSE(fx.sess->IsClosed());
  a->Close();
  auto b = *fx.sess->OpenStream();  // stream 2 waits for its SYNACK
  fx.send(cmdSYNACK, 2);            // which any SYNACK cancels
  fx.send(cmdHeartRequest, 2);
  ASSERT_TRUE(fx.conn->WaitFor([](auto& ws) { return hasFrame(ws, cmdHeartResponse, 2); }));
  clock.Advance(10s);
  EXPECT_FALSE(fx.sess->IsClosed());
  b->Close();
  auto c = *fx.sess->OpenStream();  // stream 3: no SYNACK
  clock.Advance(2900ms);
  EXPECT_FALSE(fx.sess->IsClosed());
  clock.Advance(200ms);
  EXPECT_TRUE(fx.conn->WaitFor([&](auto&) { return fx.sess->IsClosed(); }));
  uint8_t buf[4];
  EXPECT_TRUE(runtime::Is(c->Read(buf).err, runtime::ErrClosed));
}

// The protocol has no flow control: a peer that stops reading stalls a
// write inside the shared connection. Closing the stream must end that
// write at once, not when the next control frame's write deadline passes
// (the manual clock never lets it pass here).
class enteredConn final : public platform::bufio::ForwardingConn<> {
 public:
  using ForwardingConn::ForwardingConn;
  IoResult Write(std::span<const uint8_t> p) override {
    if (!once.exchange(true)) entered.set_value();
    return inner_->Write(p);
  }
  std::atomic<bool> once{false};
  std::promise<void> entered;
};

TEST(AnyTLSSession, CloseEndsAWriteStuckInTheConnection) {
  runtime::ManualClock clock;
  auto [a, b] = deadline::Pipe();  // nobody reads b
  auto conn = std::make_shared<enteredConn>(a);
  auto sess = std::make_shared<Session>(conn, std::make_shared<PaddingCell>(NewPaddingFactory("stop=0")));
  sess->Run();
  auto s = *sess->OpenStream();
  std::promise<IoResult> wrote;
  std::thread writer([&] { wrote.set_value(s->Write(Bytes(1 << 16, 'x'))); });
  conn->entered.get_future().wait();
  std::thread closer([&] { s->Close(); });
  auto done = wrote.get_future();
  bool ended = done.wait_for(10s) == std::future_status::ready;
  if (!ended) sess->Close();  // release the thread before failing
  writer.join();
  closer.join();
  ASSERT_TRUE(ended) << "the write outlived the stream's Close";
  EXPECT_TRUE(done.get().err);
  EXPECT_TRUE(sess->IsClosed());
  b->Close();
  s.reset();  // the stream holds the session too
  WaitSoleOwner(sess);
}

// Concurrent opens, writes and closes on one session while the server
// sends FIN and heartbeats, then the session's death: no race, every
// stream ends with an error. (Run under ThreadSanitizer too.)
TEST(AnyTLSSession, ConcurrentStreamsAndSessionDeath) {
  sessionFixture fx("stop=0");
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; t++) {
    users.emplace_back([&] {
      while (!stop.load()) {
        auto s = fx.sess->OpenStream();
        if (!s) return;  // the session died
        (*s)->Write(runtime::AsBytes("data"));
        (*s)->SetReadDeadline(runtime::DeadlineAfter(std::chrono::milliseconds(1)));
        uint8_t buf[8];
        (*s)->Read(buf);
        (*s)->Close();
        rounds++;
      }
    });
  }
  std::thread server([&] {
    for (uint32_t id = 1; id < 200 && !stop.load(); id++) {
      if (fx.server->Write(EncodeFrame(id % 3 ? cmdFIN : cmdHeartRequest, id, {})).err) return;
      if (id % 5 == 0) fx.server->Write(EncodeFrame(cmdPSH, id, runtime::AsBytes("x")));
    }
  });
  // The session dies once the streams have come and gone a while beside
  // the server's frames (unless they ended it first); a machine too slow
  // for forty rounds within the wait races fewer.
  (void)Eventually([&] { return rounds.load() >= 40 || fx.sess->IsClosed(); }, "forty rounds");
  fx.sess->Close();
  stop = true;
  for (auto& u : users) u.join();
  server.join();
  EXPECT_TRUE(fx.sess->IsClosed());
  EXPECT_TRUE(runtime::Is(fx.sess->OpenStream().error(), deadline::ErrClosedPipe));
}

// The pool over recorded connections.
struct poolFixture {
  std::mutex mu;
  std::vector<std::shared_ptr<sessionRecorder>> conns;
  std::vector<deadline::PipePtr> servers;
  Error dialError;
  std::shared_ptr<Client> client;

  explicit poolFixture(int minIdle = 0) {
    client = Client::New(
        runtime::Background(),
        [this](const runtime::Context&) -> Result<platform::net::ConnPtr> {
          std::lock_guard lk(mu);
          if (dialError) return dialError;
          auto [a, b] = deadline::Pipe();
          conns.push_back(std::make_shared<sessionRecorder>(a));
          servers.push_back(b);
          return platform::net::ConnPtr(conns.back());
        },
        std::make_shared<PaddingCell>(NewPaddingFactory("stop=0")), 10s, 30s, minIdle);
  }
  ~poolFixture() {
    client->Close();
    for (auto& s : servers) s->Close();
    for (auto& c : conns) WaitSoleOwner(c);
  }
  size_t dials() {
    std::lock_guard lk(mu);
    return conns.size();
  }
  StreamPtr open() {
    auto s = client->CreateStream(runtime::Background());
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return nullptr;
    EXPECT_FALSE((*s)->Write(runtime::AsBytes("a")).err);
    return *s;
  }
};

TEST(AnyTLSPool, ReusesTheNewestIdleSession) {
  poolFixture fx;
  auto a = fx.open();
  a->Close();
  auto b = fx.open();
  EXPECT_EQ(fx.dials(), 1u);
  EXPECT_EQ(b->ID(), 2u);
  auto c = fx.open();  // b is busy: a second session
  EXPECT_EQ(fx.dials(), 2u);
  b->Close();
  c->Close();
  auto d = fx.open();  // the newest idle session is the second
  EXPECT_EQ(d->ID(), 2u);
  EXPECT_TRUE(hasFrame(fx.conns[1]->Writes(), cmdSYN, 2));
  EXPECT_EQ(fx.client->SessionCount(), 2u);
  EXPECT_EQ(fx.client->IdleCount(), 1u);
}

TEST(AnyTLSPool, ErrorsAndClose) {
  poolFixture fx;
  fx.dialError = Error::New("boom");
  auto r = fx.client->CreateStream(runtime::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to create session: boom");
  fx.dialError = {};
  auto a = fx.open();
  fx.client->Close();
  uint8_t buf[4];
  EXPECT_TRUE(runtime::Is(a->Read(buf).err, runtime::ErrClosed));
  a->Close();
  EXPECT_EQ(fx.client->IdleCount(), 0u);
  EXPECT_TRUE(runtime::Is(fx.client->CreateStream(runtime::Background()).error(), deadline::ErrClosedPipe));
}

TEST(AnyTLSPool, IdleSessionDiesAndLeavesThePool) {
  poolFixture fx;
  auto a = fx.open();
  a->Close();
  EXPECT_EQ(fx.client->IdleCount(), 1u);
  fx.servers[0]->Close();  // the server goes away
  EXPECT_TRUE(Eventually([&] { return fx.client->SessionCount() == 0; }, "the dead session gone"));
  EXPECT_EQ(fx.client->IdleCount(), 0u);
  fx.open();
  EXPECT_EQ(fx.dials(), 2u);
}

TEST(AnyTLSPool, CleanupKeepsTheMinimum) {
  runtime::ManualClock clock;
  poolFixture fx(1);
  auto a = fx.open(), b = fx.open(), c = fx.open();
  a->Close();
  b->Close();
  c->Close();
  ASSERT_EQ(fx.client->IdleCount(), 3u);
  // The cleanup task may not be waiting yet: move time on until it ran.
  EXPECT_TRUE(AdvanceUntil(
      clock, 10s, [&] { return fx.client->SessionCount() == 1; }, "the cleanup"));
  EXPECT_EQ(fx.client->SessionCount(), 1u);
  EXPECT_EQ(fx.client->IdleCount(), 1u);
  auto d = fx.open();  // the newest stayed
  EXPECT_TRUE(hasFrame(fx.conns[2]->Writes(), cmdSYN, 2));
  EXPECT_TRUE(fx.conns[0]->Closed());
  EXPECT_TRUE(fx.conns[1]->Closed());
}

// Without its cleanup task the pool expires idle sessions whenever a stream
// is asked for.
TEST(AnyTLSPool, CleanupWithoutItsTaskRunsOnTheNextStream) {
  runtime::ManualClock clock;
  runtime::detail::FailNextGoOnThisThreadForTesting(1);  // the cleanup task's
  poolFixture fx;
  runtime::detail::FailNextGoOnThisThreadForTesting(0);
  auto a = fx.open();
  a->Close();
  ASSERT_EQ(fx.client->IdleCount(), 1u);
  clock.Advance(31s);
  auto b = fx.open();
  EXPECT_EQ(fx.dials(), 2u);
  EXPECT_TRUE(fx.conns[0]->Closed());
}

// Parallel callers of the pool while idle sessions die and the pool
// closes: no race, no stream handed out after Close.
TEST(AnyTLSPool, ConcurrentCallersAndClose) {
  poolFixture fx;
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; t++) {
    users.emplace_back([&] {
      while (!stop.load()) {
        auto s = fx.client->CreateStream(runtime::Background());
        if (!s) continue;
        (*s)->Write(runtime::AsBytes("a"));
        (*s)->Close();
      }
    });
  }
  // Each session the pool dials dies soon after, idle or busy.
  std::atomic<int> killed{0};
  std::thread killer([&] {
    while (!stop.load()) {
      deadline::PipePtr victim;
      {
        std::lock_guard lk(fx.mu);
        if (fx.servers.size() > size_t(killed.load())) victim = fx.servers[size_t(killed.load())];
      }
      if (!victim) {
        std::this_thread::yield();
        continue;
      }
      victim->Close();
      killed++;
    }
  });
  EXPECT_TRUE(Eventually([&] { return killed.load() >= 10; }, "ten sessions killed"));
  fx.client->Close();
  EXPECT_TRUE(runtime::Is(fx.client->CreateStream(runtime::Background()).error(), deadline::ErrClosedPipe));
  stop = true;
  for (auto& u : users) u.join();
  killer.join();
  EXPECT_EQ(fx.client->SessionCount(), 0u);
  // No session that died beside a closing stream went back among the idle.
  EXPECT_EQ(fx.client->IdleCount(), 0u);
}

}  // namespace
}  // namespace zantor::transport::anytls::session
