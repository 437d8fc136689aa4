// The session's delivery over UDP on a manual clock: the windows, the
// acknowledgements, fast and timed retransmission, heartbeats and the
// opening client. The output task is not started: each test runs the
// output passes itself.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/net/nettest/wait.h"
#include "protocol/mieru/common/clock.h"
#include "protocol/mieru/protocol/session.h"
#include "protocol/mieru/protocol/session_testing.h"
#include "runtime/clock.h"

namespace zantor::protocol::mieru::protocol {
namespace {

using namespace std::chrono_literals;
using runtime::Error;
using sessiontest::dataAckSeg;
using sessiontest::recordingUnderlay;
using sessiontest::sessionSeg;
constexpr auto kUDP = TransportProtocol::UDPTransport;
constexpr uint32_t kID = 9;

// The session's input task takes a given segment on its own, and what it
// changes (windows, counters) has no event of its own to wait for: the
// tests poll for it.
using platform::net::nettest::Eventually;

struct PacketFixture {
  runtime::ManualClock clock;
  common::ScopedWallSource wall{common::FollowRuntimeClock(common::FromUnixMilli(1'800'000'000'000))};
  std::shared_ptr<recordingUnderlay> u;
  SessionPtr s;

  explicit PacketFixture(bool client)
      : u(std::make_shared<recordingUnderlay>(kUDP, client, true)), s(Session::NewSession(kID, client, 1400, nullptr)) {
    EXPECT_FALSE(u->AddSession(s, net::Addr::Udp(*net::AddrPort::Parse("127.0.0.1:9"))));
  }
  ~PacketFixture() {
    // With an error the close request leaves at once instead of waiting
    // for an output task that does not run.
    s->closeWithError(Error::New("test over"));
    u->Close();
  }
  void give(segmentPtr seg) { ASSERT_TRUE(u->give(s, std::move(seg))); }
  // A client that has sent its open request and got the response and its
  // acknowledgement; the window is back at 16.
  void establish(uint16_t peerWindow = 100) {
    ASSERT_EQ(s->Write(Bytes{'G'}).n, 1u);
    s->runOutputOncePacket();
    give(sessionSeg(protocolType::openSessionResponse, kID, 0, kUDP));
    give(dataAckSeg(protocolType::ackServerToClient, kID, 0, {}, 1, peerWindow, kUDP));
    ASSERT_TRUE(
        Eventually([&] { return s->State() == sessionState::ESTABLISHED && s->sendWindowSize() == 17; },
                   "the session established with a send window of 17"));
    s->CongestionControl().OnTimeout();
    u->take();
  }
};

std::vector<uint32_t> seqsOf(const std::vector<segmentPtr>& segs, protocolType t) {
  std::vector<uint32_t> out;
  for (auto& s : segs)
    if (s->Protocol() == t) out.push_back(*s->Seq());
  return out;
}

TEST(MieruPacketSession, SendWindowThenAcknowledgementsAndFastRetransmit) {
  PacketFixture f(true);
  f.establish();
  ASSERT_EQ(f.s->Write(Bytes(16 * 1312, 'd')).n, 16u * 1312);

  // Each transmission raises the count sent and shrinks the window: 8 of
  // the 16 leave on the first pass, 4 on the next.
  f.s->runOutputOncePacket();
  EXPECT_EQ(seqsOf(f.u->take(), protocolType::dataClientToServer), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  f.s->runOutputOncePacket();
  EXPECT_EQ(seqsOf(f.u->take(), protocolType::dataClientToServer), (std::vector<uint32_t>{9, 10, 11, 12}));

  // An acknowledgement up to 4 removes 1 to 3: three samples, three
  // window increments.
  f.clock.Advance(100ms);
  f.give(dataAckSeg(protocolType::ackServerToClient, kID, 0, {}, 4, 100, kUDP));
  ASSERT_TRUE(Eventually([&] { return f.s->CongestionControl().CongestionWindowSize() == 19; },
                         "a congestion window of 19"));
  EXPECT_EQ(f.s->RTTStat().SmoothedRTT(), 100ms);
  // Two more naming 4 (the peer's windows mark when they are taken in).
  f.give(dataAckSeg(protocolType::ackServerToClient, kID, 0, {}, 4, 5, kUDP));
  f.give(dataAckSeg(protocolType::ackServerToClient, kID, 0, {}, 4, 1, kUDP));
  ASSERT_TRUE(Eventually([&] { return f.s->sendWindowSize() == 1; }, "a send window of 1"));

  // Segment 4, sent once, leaves again at once; the loss cuts the window
  // (19 x 0.7, clamped at 16) and starts congestion avoidance.
  f.s->runOutputOncePacket();
  auto sent = f.u->take();
  EXPECT_EQ(seqsOf(sent, protocolType::dataClientToServer), (std::vector<uint32_t>{4}));
  EXPECT_EQ(sent[0]->txCount, 2);
  EXPECT_EQ(f.s->CongestionControl().Mode(), congestion::cubicOperationMode::congestionAvoidance);
  EXPECT_EQ(f.s->CongestionControl().WindowSizeBeforeLastReduction(), 19u);
  EXPECT_EQ(f.s->CongestionControl().CongestionWindowSize(), 16u);
}

TEST(MieruPacketSession, TimedRetransmissionIsNotFastRetransmittedAgain) {
  PacketFixture f(true);
  f.establish();
  ASSERT_FALSE(f.s->Write(Bytes(10, 'a')).err);
  f.s->runOutputOncePacket();  // segment 1 at 0 s, due at 2 s
  f.clock.Advance(1500ms);
  ASSERT_FALSE(f.s->Write(Bytes(10, 'b')).err);
  f.s->runOutputOncePacket();  // segment 2 at 1.5 s, due at 3.5 s
  f.clock.Advance(500ms);
  f.s->runOutputOncePacket();  // segment 1 again (timer), next due at 6 s
  EXPECT_EQ(seqsOf(f.u->take(), protocolType::dataClientToServer), (std::vector<uint32_t>{1, 2, 1}));
  for (uint16_t w : {100, 101, 102}) f.give(dataAckSeg(protocolType::ackServerToClient, kID, 0, {}, 1, w, kUDP));
  ASSERT_TRUE(
      Eventually([&] { return f.s->sendWindowSize() == 14; }, "a send window of 14"));  // 16 - 2 in flight
  f.clock.Advance(1500ms);
  f.s->runOutputOncePacket();  // only segment 2's timer
  EXPECT_EQ(seqsOf(f.u->take(), protocolType::dataClientToServer), (std::vector<uint32_t>{2}));
  EXPECT_EQ(f.s->CongestionControl().Mode(), congestion::cubicOperationMode::slowStart);
}

TEST(MieruPacketSession, RetransmitsAt2And4And6ThenEvery10SecondsAndFailsAfter20) {
  PacketFixture f(true);
  ASSERT_EQ(f.s->Write(Bytes{'G'}).n, 1u);
  std::vector<int> at;  // seconds of each transmission of the open request
  for (int t = 0; t <= 200 && f.s->State() != sessionState::CLOSED; t++) {
    if (t > 0) f.clock.Advance(1s);
    f.s->runOutputOncePacket();
    for (auto& seg : f.u->take()) {
      if (seg->Protocol() == protocolType::openSessionRequest) at.push_back(t);
      if (seg->Protocol() == protocolType::closeSessionRequest) at.push_back(-t);
    }
  }
  std::vector<int> want{0, 2, 6, 12};
  while (want.size() < 20) want.push_back(want.back() + 10);
  // The scan after the 20th transmission fails the session, which sends
  // its close request at once.
  want.push_back(-(want.back() + 10));
  EXPECT_EQ(at, want);
  EXPECT_EQ(f.s->State(), sessionState::CLOSED);
  EXPECT_TRUE(f.s->Write(Bytes{'x'}).err);
}

TEST(MieruPacketSession, AcknowledgementsHeartbeatsAndDuplicates) {
  PacketFixture f(false);
  // Nothing sent yet: a heartbeat carries sequence number 0.
  EXPECT_GE(f.s->nextPacketOutputDelay(), 4s);
  EXPECT_LE(f.s->nextPacketOutputDelay(), 6s);
  f.clock.Advance(7s);
  EXPECT_EQ(f.s->nextPacketOutputDelay(), 1ms);
  f.s->runOutputOncePacket();
  auto sent = f.u->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->Protocol(), protocolType::ackServerToClient);
  EXPECT_EQ(*sent[0]->Seq(), 0u);

  f.give(sessionSeg(protocolType::openSessionRequest, kID, 0, kUDP, Bytes{'h', 'i'}));
  ASSERT_TRUE(
      Eventually([&] { return f.s->State() == sessionState::ESTABLISHED; }, "the session established"));
  f.s->runOutputOncePacket();  // the open response; the acknowledgement waits 1 ms
  EXPECT_EQ(seqsOf(f.u->take(), protocolType::openSessionResponse), (std::vector<uint32_t>{0}));
  EXPECT_EQ(f.s->nextPacketOutputDelay(), 1ms);

  auto dataFromClient = [&] {
    return dataAckSeg(protocolType::dataClientToServer, kID, 1, Bytes{'a', 'b'}, 1, 64, kUDP);
  };
  f.give(dataFromClient());
  uint8_t buf[8];
  size_t got = 0;
  while (got < 4) {
    auto r = f.s->Read(std::span(buf + got, sizeof buf - got));
    ASSERT_FALSE(r.err) << r.err.Text();
    got += r.n;
  }
  EXPECT_EQ(std::string(buf, buf + 4), "hiab");
  f.clock.Advance(1ms);
  f.s->runOutputOncePacket();
  sent = f.u->take();
  ASSERT_EQ(sent.size(), 1u);
  auto* ack = toDataAckStruct(sent[0]->meta.get());
  EXPECT_EQ(ack->seq, 0u);  // nextSend - 1
  EXPECT_EQ(ack->unAckSeq, 2u);
  EXPECT_EQ(ack->windowSize, 4096u);

  // A duplicate is dropped but still owes an acknowledgement.
  f.give(dataFromClient());
  ASSERT_TRUE(Eventually([&] { return f.s->nextPacketOutputDelay() <= 1ms; }, "an output pass due"));
  f.clock.Advance(1ms);
  f.s->runOutputOncePacket();
  sent = f.u->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(toDataAckStruct(sent[0]->meta.get())->unAckSeq, 2u);
  f.s->SetReadDeadline(runtime::Now());
  EXPECT_TRUE(f.s->Read(buf).err.IsTimeout());
}

// A sender with a fixed number of segments in flight must not wait for the
// acknowledgement timer at the end of every run: the sixteenth data
// segment since the last acknowledgement makes one leave at once, and the
// count starts again after it.
TEST(MieruPacketSession, RunOfSegmentsIsAcknowledgedAtOnce) {
  PacketFixture f(false);
  uint8_t buf[64];
  size_t got = 0;
  auto readUpTo = [&](size_t want) {
    while (got < want) {
      auto r = f.s->Read(std::span(buf, sizeof buf));
      ASSERT_FALSE(r.err) << r.err.Text();
      got += r.n;
    }
  };
  auto acks = [&] { return seqsOf(f.u->take(), protocolType::ackServerToClient).size(); };
  f.give(sessionSeg(protocolType::openSessionRequest, kID, 0, kUDP, Bytes{'h'}));
  ASSERT_TRUE(
      Eventually([&] { return f.s->State() == sessionState::ESTABLISHED; }, "the session established"));
  // The open request counts as the first.
  uint32_t seq = 1;
  for (; seq < kAckEverySegments - 1; seq++)
    f.give(dataAckSeg(protocolType::dataClientToServer, kID, seq, Bytes{'x'}, 1, 64, kUDP));
  readUpTo(kAckEverySegments - 1);
  f.s->runOutputOncePacket();
  EXPECT_EQ(acks(), 0u);  // fifteen: the timer still runs
  f.give(dataAckSeg(protocolType::dataClientToServer, kID, seq++, Bytes{'x'}, 1, 64, kUDP));
  readUpTo(kAckEverySegments);
  f.s->runOutputOncePacket();
  EXPECT_EQ(acks(), 1u);
  f.give(dataAckSeg(protocolType::dataClientToServer, kID, seq++, Bytes{'x'}, 1, 64, kUDP));
  readUpTo(kAckEverySegments + 1);
  f.s->runOutputOncePacket();
  EXPECT_EQ(acks(), 0u);
  f.clock.Advance(1ms);
  f.s->runOutputOncePacket();
  EXPECT_EQ(acks(), 1u);
}

TEST(MieruPacketSession, OpeningClientHoldsDataAndHonoursTheWriteDeadline) {
  PacketFixture f(true);
  EXPECT_EQ(f.s->nextPacketOutputDelay(), 5s);
  ASSERT_EQ(f.s->Write(Bytes{'a'}).n, 1u);  // rides in the open request
  f.s->runOutputOncePacket();
  ASSERT_EQ(f.s->Write(Bytes{'b'}).n, 1u);  // queued, held back
  f.clock.Advance(10ms);
  f.s->runOutputOncePacket();
  for (auto& seg : f.u->take()) EXPECT_EQ(seg->Protocol(), protocolType::openSessionRequest);

  // A further write waits for the held data to leave, but no longer than
  // its deadline.
  // The deadline is set on the writing thread, so that a thread started
  // late still writes with a second to go and queues its byte.
  std::atomic<bool> started{false};
  auto w = std::async(std::launch::async, [&] {
    f.s->SetWriteDeadline(runtime::DeadlineAfter(1s));
    started = true;
    return f.s->Write(Bytes{'c'});
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }, "the writer started"));
  EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  f.clock.Advance(1s);
  ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(w.get().err.Text(), "TIMEOUT");

  // The open response releases the data; an acknowledgement follows 1 ms
  // after it.
  f.give(sessionSeg(protocolType::openSessionResponse, kID, 0, kUDP));
  ASSERT_TRUE(
      Eventually([&] { return f.s->State() == sessionState::ESTABLISHED; }, "the session established"));
  f.s->runOutputOncePacket();
  EXPECT_EQ(seqsOf(f.u->take(), protocolType::dataClientToServer), (std::vector<uint32_t>{1, 2}));
  f.clock.Advance(1ms);
  f.s->runOutputOncePacket();
  EXPECT_EQ(seqsOf(f.u->take(), protocolType::ackClientToServer).size(), 1u);
}

// A close that overtakes data sent before it waits for that data: the
// reader gets the whole stream, then its end.
TEST(MieruPacketSession, CloseTakesEffectInSequence) {
  PacketFixture f(true);
  f.establish();
  f.give(dataAckSeg(protocolType::dataServerToClient, kID, 2, Bytes{'c', 'd'}, 1, 100, kUDP));
  f.give(sessionSeg(protocolType::closeSessionRequest, kID, 3, kUDP));
  f.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return f.s->nextPacketOutputDelay() <= 1ms; }, "an output pass due"));
  EXPECT_NE(f.s->State(), sessionState::CLOSED);
  f.give(dataAckSeg(protocolType::dataServerToClient, kID, 1, Bytes{'a', 'b'}, 1, 100, kUDP));
  // The close answers and sends its own request through the output passes.
  ASSERT_TRUE(Eventually(
      [&] {
        f.s->runOutputOncePacket();
        return f.s->ClosedSignal()->Fired();
      },
      "the session closed"));
  std::string got;
  uint8_t buf[8];
  while (true) {
    auto r = f.s->Read(buf);
    got.append(buf, buf + r.n);
    if (r.err) {
      EXPECT_TRUE(runtime::Is(r.err, runtime::ErrEOF)) << r.err.Text();
      break;
    }
  }
  EXPECT_EQ(got, "abcd");
}

}  // namespace
}  // namespace zantor::protocol::mieru::protocol
