#include "protocol/mieru/protocol/session.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/net/nettest/wait.h"
#include "protocol/mieru/protocol/session_testing.h"
#include "protocol/mieru/stderror/stderror.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace zantor::protocol::mieru::protocol {
namespace {

using namespace std::chrono_literals;
using runtime::Error;
using sessiontest::logWatch;
using sessiontest::recordingUnderlay;
using sessiontest::sessionDataSeg;
using sessiontest::sessionSeg;

struct Fixture {
  std::shared_ptr<recordingUnderlay> u = std::make_shared<recordingUnderlay>();
  SessionPtr s = Session::NewSession(7, true, 1400, nullptr);
  Fixture() { EXPECT_FALSE(u->AddSession(s, {})); }
  ~Fixture() { u->Close(); }
};

TEST(MieruSession, OpenRequestCarriesUpTo1024Bytes) {
  for (size_t n : {size_t(1024), size_t(1025)}) {
    Fixture f;
    Bytes data(n, 'a');
    auto w = f.s->Write(data);
    ASSERT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(w.n, n);
    ASSERT_TRUE(f.u->waitWritten(n == 1024 ? 1 : 2));
    std::lock_guard lk(f.u->mu);
    auto* open = toSessionStruct(f.u->written[0]->meta.get());
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->base.protocol, protocolType::openSessionRequest);
    EXPECT_EQ(open->seq, 0u);
    if (n == 1024) {
      EXPECT_EQ(f.u->written[0]->payload.size(), 1024u);
    } else {
      EXPECT_TRUE(f.u->written[0]->payload.empty());
      EXPECT_EQ(f.u->written[1]->payload.size(), 1025u);
      EXPECT_EQ(toDataAckStruct(f.u->written[1]->meta.get())->seq, 1u);
    }
  }
}

TEST(MieruSession, LargeWriteIsCutIntoChunks) {
  Fixture f;
  ASSERT_EQ(f.s->Write(Bytes(1, 'x')).n, 1u);  // the open request
  Bytes big(70000, 'y');
  auto w = f.s->Write(big);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, 70000u);
  ASSERT_TRUE(f.u->waitWritten(4));
  std::lock_guard lk(f.u->mu);
  std::vector<size_t> sizes;
  for (size_t i = 1; i < f.u->written.size(); i++) sizes.push_back(f.u->written[i]->payload.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 4464}));
}

TEST(MieruSession, QueuedBytesThenEndOfStreamAfterPeerClose) {
  Fixture f;
  ASSERT_TRUE(f.u->give(f.s, sessionSeg(protocolType::openSessionResponse, 7, 0)));
  ASSERT_TRUE(f.u->give(f.s, sessionDataSeg(7, 1, Bytes{'h', 'i'})));
  ASSERT_TRUE(f.u->give(f.s, sessionSeg(protocolType::closeSessionRequest, 7, 2)));
  ASSERT_TRUE(f.s->ClosedSignal()->Wait(runtime::DeadlineAfter(10s)));
  uint8_t buf[8];
  auto r = f.s->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf, buf + r.n), "hi");
  r = f.s->Read(buf);
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrEOF)) << r.err.Text();
  // It answered the close request with a close response.
  std::lock_guard lk(f.u->mu);
  ASSERT_FALSE(f.u->written.empty());
  EXPECT_EQ(f.u->written[0]->meta->Protocol(), protocolType::closeSessionResponse);
}

TEST(MieruSession, DeadlinesPersistAndCloseIsOnce) {
  Fixture f;
  f.s->SetReadDeadline(runtime::DeadlineAfter(50ms));
  uint8_t buf[4];
  for (int i = 0; i < 2; i++) {  // the deadline holds for every Read until changed
    auto r = f.s->Read(buf);
    EXPECT_TRUE(runtime::Is(r.err, runtime::ErrDeadlineExceeded)) << r.err.Text();
    EXPECT_EQ(r.err.Text(), "TIMEOUT");
  }
  EXPECT_EQ(f.s->Read(std::span<uint8_t>()).n, 0u);
  f.s->SetReadDeadline(runtime::kNoDeadline);
  // A blocked Read wakes on Close: the close comes once the Read has said
  // it waits.
  logWatch trace(log::Level::TraceLevel);
  std::thread closer([&] {
    if (trace.waitFor("trying to read 4 bytes")) f.s->Close();
  });
  auto r = f.s->Read(buf);
  closer.join();
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrClosed)) << r.err.Text();
  EXPECT_FALSE(f.s->Close());
  EXPECT_TRUE(f.s->Write(Bytes(1)).err);
}

// A client session on a recording UDP underlay that runs no output task:
// the test drives the output. start() attaches it and queues its open
// request (carrying one byte).
struct queuedOpen {
  std::shared_ptr<recordingUnderlay> u =
      std::make_shared<recordingUnderlay>(TransportProtocol::UDPTransport, true, true);
  SessionPtr s = Session::NewSession(7, true, 1400, nullptr);
  bool start() {
    return !u->AddSession(s, net::Addr::Udp(*net::AddrPort::Parse("127.0.0.1:9"))) && s->Write(Bytes{'G'}).n == 1u;
  }
};

// A close waits for its close request to leave in order only as long as
// the caller's write deadline allows, and for the output lock no longer
// either. The session runs no output task (the request stays queued) or one
// whose write to the underlay is stuck; the clock is the runtime's manual
// clock, and the close must end without it moving past the deadline.
TEST(MieruSession, CloseKeepsToTheCallersDeadline) {
  struct Case {
    const char* name;
    runtime::Duration left;  // the write deadline, from now
    bool stuck;              // an output write holds the lock
    bool requestSent;
  } cases[] = {
      {"deadline passed", 0ms, false, true},
      {"deadline ahead", 300ms, false, true},
      {"output stuck", 300ms, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    queuedOpen q;
    ASSERT_TRUE(q.start());
    auto& u = q.u;
    auto& s = q.s;
    std::future<void> pass;
    if (c.stuck) {
      u->release = runtime::NewSignal();
      pass = std::async(std::launch::async, [s] { s->runOutputOncePacket(); });
      ASSERT_TRUE(u->stalled->Wait());
    }
    s->SetWriteDeadline(runtime::Now() + c.left);
    auto closed = std::async(std::launch::async, [s] { s->Close(); });
    if (c.left > 0ms) clock.Advance(c.left);
    const bool inTime = closed.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(inTime);
    if (!inTime) clock.Advance(5s);  // let the waits end, so the test can
    closed.wait();
    EXPECT_TRUE(s->ClosedSignal()->Fired());
    if (u->release) u->release->Fire();
    if (pass.valid()) pass.wait();
    bool sent = false;
    for (auto& seg : u->take()) sent = sent || seg->Protocol() == protocolType::closeSessionRequest;
    EXPECT_EQ(sent, c.requestSent);
    u->Close();
  }
}

// A write that waits for the output lock while the output task's write to
// the underlay is stuck (a peer that stopped reading) ends with a local
// Close, and with its own write deadline, on the runtime's manual clock.
TEST(MieruSession, AWriteBehindAStuckOutputEndsByCloseOrDeadline) {
  struct Case {
    const char* name;
    bool close;
  } cases[] = {{"a local close", true}, {"the write deadline", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    queuedOpen q;
    ASSERT_TRUE(q.start());
    auto& u = q.u;
    auto& s = q.s;
    u->release = runtime::NewSignal();
    auto pass = std::async(std::launch::async, [s] { s->runOutputOncePacket(); });
    ASSERT_TRUE(u->stalled->Wait());
    if (!c.close) s->SetWriteDeadline(runtime::Now() + 300ms);
    std::atomic<pid_t> writerId{0};
    auto write = std::async(std::launch::async, [s, &writerId] {
      writerId = net::nettest::ThreadId();
      return s->Write(Bytes(10, 'x'));
    });
    EXPECT_TRUE(net::nettest::Blocked(writerId, "the write"));
    std::future<void> closed;
    if (c.close) {
      // A passed deadline spares the close its wait for the request to
      // leave (no output task sends it here); the write keeps the deadline
      // it began with, none, so only the close can end its wait.
      s->SetWriteDeadline(runtime::Now());
      closed = std::async(std::launch::async, [s] { s->Close(); });
    } else {
      clock.Advance(300ms);
    }
    const bool inTime = write.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(inTime);
    u->release->Fire();  // frees the output task (and a write still waiting)
    auto r = write.get();
    EXPECT_EQ(r.n, 0u);
    if (c.close) {
      EXPECT_TRUE(runtime::Is(r.err, runtime::ErrClosed)) << r.err.Text();
    } else {
      EXPECT_TRUE(r.err.IsTimeout()) << r.err.Text();
    }
    pass.wait();
    if (closed.valid()) closed.wait();
    s->Close();
    u->Close();
  }
}

// The underlay's close cuts short the wait of a close already under way:
// its close request leaves at once, and neither close waits for the clock.
TEST(MieruSession, UnderlayCloseEndsAWaitingClose) {
  runtime::ManualClock clock;
  queuedOpen q;
  ASSERT_TRUE(q.start());
  auto& u = q.u;
  auto& s = q.s;
  logWatch debug;
  auto first = std::async(std::launch::async, [s] { s->Close(); });
  ASSERT_TRUE(debug.waitFor("Closing Session{id=7"));
  auto second = std::async(std::launch::async, [u] { u->Close(); });
  const bool inTime =
      first.wait_for(20s) == std::future_status::ready && second.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(inTime);
  if (!inTime) clock.Advance(5s);
  first.wait();
  second.wait();
  bool sent = false;
  for (auto& seg : u->take()) sent = sent || seg->Protocol() == protocolType::closeSessionRequest;
  EXPECT_TRUE(sent);
}

// Every segment of a session takes the next sequence number and leaves in
// that order: the peer takes the numbers in turn (over UDP it holds what
// comes after a gap until the gap fills). A close response or close request
// written at once must not overtake what waits in the send queue, nor leave
// it behind unsent. The session runs no output task, so what it queues stays
// queued, as between a write and the output task's next turn; the clock
// stands still, so a close that waits for its request ends only when the
// underlay's close hurries it.
TEST(MieruSession, SegmentsLeaveInSequenceAroundAClose) {
  enum How { peerCloses, bothClose, closePastDeadline };
  struct Case {
    const char* name;
    TransportProtocol transport;
    How how;
    std::vector<std::string> want;
  } cases[] = {
      {"the peer closes", TransportProtocol::TCPTransport, peerCloses,
       {"openSessionRequest 0", "closeSessionResponse 1", "closeSessionRequest 2"}},
      // A local Close is under way when the peer's close request comes.
      {"both close", TransportProtocol::TCPTransport, bothClose,
       {"openSessionRequest 0", "closeSessionRequest 1", "closeSessionResponse 2"}},
      {"a close past its deadline over UDP", TransportProtocol::UDPTransport, closePastDeadline,
       {"openSessionRequest 0", "closeSessionRequest 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    auto u = std::make_shared<recordingUnderlay>(c.transport, true, true);
    auto s = Session::NewSession(7, true, 1400, nullptr);
    ASSERT_FALSE(u->AddSession(s, net::Addr::Udp(*net::AddrPort::Parse("127.0.0.1:9"))));
    ASSERT_EQ(s->Write(Bytes{'G'}).n, 1u);  // the open request, queued
    std::future<Error> closed;
    if (c.how == bothClose) {
      // The close sleeps only once its request is queued: then it waits
      // for the request to leave.
      std::atomic<pid_t> closerId{0};
      closed = std::async(std::launch::async, [s, &closerId] {
        closerId = net::nettest::ThreadId();
        return s->Close();
      });
      ASSERT_TRUE(net::nettest::Blocked(closerId, "the close"));
    }
    if (c.how == closePastDeadline) {
      s->SetWriteDeadline(runtime::Now());
      EXPECT_FALSE(s->Close());
    } else {
      ASSERT_TRUE(u->give(s, sessionSeg(protocolType::closeSessionRequest, 7, 0)));
      auto answered = [&] {
        std::lock_guard lk(u->mu);
        for (auto& seg : u->written)
          if (seg->Protocol() == protocolType::closeSessionResponse) return true;
        return false;
      };
      ASSERT_TRUE(net::nettest::Eventually(answered, "the close response"));
    }
    u->Close();
    ASSERT_TRUE(s->ClosedSignal()->Wait(runtime::DeadlineAfter(10s)));
    if (closed.valid()) EXPECT_FALSE(closed.get());
    s->waitTasks();
    std::vector<std::string> order;
    for (auto& seg : u->take()) order.push_back(ToString(seg->Protocol()) + " " + std::to_string(*seg->Seq()));
    EXPECT_EQ(order, c.want);
  }
}

// A write that waits for the output lock while a close goes ahead of it
// does not queue after the close: the peer would keep none of it (or
// nothing would send it), so it fails instead of reporting the bytes
// written. The input task holds the lock, its answer to the peer's close
// request stuck on a peer that stopped reading, while the session's first
// write waits behind it to queue its open request; in one case the underlay
// closes the session meanwhile, past its deadline.
TEST(MieruSession, AWriteBehindACloseFails) {
  for (bool underlayCloses : {false, true}) {
    SCOPED_TRACE(underlayCloses ? "the underlay closes meanwhile" : "the peer's close answered");
    auto u = std::make_shared<recordingUnderlay>();
    auto s = Session::NewSession(7, true, 1400, nullptr);
    ASSERT_FALSE(u->AddSession(s, {}));
    u->release = runtime::NewSignal();
    ASSERT_TRUE(u->give(s, sessionSeg(protocolType::closeSessionRequest, 7, 0)));
    ASSERT_TRUE(sessiontest::firedWithin(u->stalled));
    std::atomic<pid_t> writerId{0};
    auto write = std::async(std::launch::async, [s, &writerId] {
      writerId = net::nettest::ThreadId();
      return s->Write(Bytes{'G'});
    });
    ASSERT_TRUE(net::nettest::Blocked(writerId, "the write"));
    if (underlayCloses) s->closeWithError({}, runtime::Now());
    u->release->Fire();
    auto r = write.get();
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(runtime::Is(r.err, runtime::ErrClosed)) << r.err.Text();
    ASSERT_TRUE(s->ClosedSignal()->Wait(runtime::DeadlineAfter(10s)));
    s->waitTasks();
    u->Close();
    std::vector<std::string> order;
    for (auto& seg : u->take())
      order.push_back(ToString(seg->Protocol()) + " " + std::to_string(*seg->Seq()));
    if (underlayCloses) {
      EXPECT_EQ(order, std::vector<std::string>{"closeSessionResponse 0"});
    } else {
      EXPECT_EQ(order, (std::vector<std::string>{"closeSessionResponse 0", "closeSessionRequest 1"}));
    }
  }
}

// A close that could not wait for the output lock drops what is queued;
// the answer to a close request the peer sent meanwhile must not follow
// the gap that leaves (the peer takes the numbers in turn and would wait for
// the dropped ones for ever). The session runs no output task: the input
// task, answering the peer's close request, sends the queued open request
// first and is stuck there on a peer that stopped reading, with the data
// still queued behind it, when the application closes past its deadline.
TEST(MieruSession, NothingFollowsWhatACloseDropped) {
  auto u = std::make_shared<recordingUnderlay>(TransportProtocol::TCPTransport, true, true);
  auto s = Session::NewSession(7, true, 1400, nullptr);
  ASSERT_FALSE(u->AddSession(s, {}));
  ASSERT_EQ(s->Write(Bytes{'G'}).n, 1u);  // the open request, queued
  // The data, queued behind it: the write waits until the open request
  // has left the queue.
  std::atomic<pid_t> writerId{0};
  auto write = std::async(std::launch::async, [s, &writerId] {
    writerId = net::nettest::ThreadId();
    return s->Write(Bytes{'x'});
  });
  ASSERT_TRUE(net::nettest::Blocked(writerId, "the write"));
  u->release = runtime::NewSignal();
  ASSERT_TRUE(u->give(s, sessionSeg(protocolType::closeSessionRequest, 7, 0)));
  ASSERT_TRUE(sessiontest::firedWithin(u->stalled));
  s->SetWriteDeadline(runtime::Now());
  EXPECT_FALSE(s->Close());
  u->release->Fire();
  write.wait();
  s->waitTasks();
  u->Close();
  std::vector<std::string> order;
  for (auto& seg : u->take()) order.push_back(ToString(seg->Protocol()) + " " + std::to_string(*seg->Seq()));
  EXPECT_EQ(order, std::vector<std::string>{"openSessionRequest 0"});
}

// A session whose tasks cannot start is not left looking open: attaching
// fails, the session is closed without a word to the peer (it never
// opened) and leaves the table.
TEST(MieruSession, TasksThatCannotStartCloseTheSession) {
  auto u = std::make_shared<recordingUnderlay>();
  auto s = Session::NewSession(7, true, 1400, nullptr);
  runtime::detail::FailNextGoForTesting(1);
  Error err = u->AddSession(s, {});
  EXPECT_TRUE(runtime::Is(err, runtime::ErrNoTask)) << err.Text();
  ASSERT_TRUE(s->ClosedSignal()->Fired());
  EXPECT_EQ(s->State(), sessionState::CLOSED);
  EXPECT_EQ(u->SessionCount(), 0);
  EXPECT_TRUE(s->Write(Bytes{'x'}).err);
  s->waitTasks();
  EXPECT_EQ(u->count(), 0u);
  u->Close();
}

TEST(MieruSession, WrongDirectionFailsTheSession) {
  Fixture f;
  auto seg = std::make_shared<segment>();
  auto m = std::make_unique<dataAckStruct>();
  m->base.protocol = protocolType::dataClientToServer;  // a client never receives this
  m->sessionID = 7;
  seg->meta = std::move(m);
  ASSERT_TRUE(f.u->give(f.s, seg));
  ASSERT_TRUE(f.s->ClosedSignal()->Wait(runtime::DeadlineAfter(10s)));
  uint8_t buf[1];
  EXPECT_TRUE(runtime::Is(f.s->Read(buf).err, runtime::ErrUnexpectedEOF));
}

TEST(MieruUnderlayBase, AttachChecks) {
  auto u = std::make_shared<recordingUnderlay>();
  EXPECT_EQ(u->AddSession(Session::NewSession(0, true, 1400, nullptr), {}).Text(), "session ID can't be 0");
  EXPECT_EQ(u->AddSession(Session::NewSession(3, false, 1400, nullptr), {}).Text(),
            "can't add a server session to a client underlay");
  auto s = Session::NewSession(3, true, 1400, nullptr);
  ASSERT_FALSE(u->AddSession(s, {}));
  EXPECT_EQ(u->AddSession(s, {}).Text(), "session 3 is already attached to a underlay");
  EXPECT_TRUE(runtime::Is(u->AddSession(Session::NewSession(3, true, 1400, nullptr), {}), stderror::AlreadyExist));
  EXPECT_EQ(u->SessionCount(), 1);
  EXPECT_FALSE(u->Close());
  EXPECT_FALSE(u->Close());
  EXPECT_EQ(Mid(5, 1, 3), 3u);
  EXPECT_EQ(Mid(1, 5, 9), 5u);
  EXPECT_EQ(Mid(1, 5, 0), 1u);
}

}  // namespace
}  // namespace zantor::protocol::mieru::protocol
