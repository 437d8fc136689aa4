#include "platform/quic/core.h"

#include <gtest/gtest.h>

#include "platform/quic/test_util.h"

namespace zantor::platform::quic {
namespace {

using namespace std::chrono_literals;
using quictest::CoreBed;

Bytes Ping() {
  Bytes f;
  AppendPing(f);
  return f;
}

size_t AckOnly(const std::vector<quictest::Opened>& sent) {
  return size_t(std::count_if(sent.begin(), sent.end(), [](const auto& o) { return o.AckOnly(); }));
}

// A server that refuses the client (a wrong password, say) with an
// application close before the handshake is confirmed sends a bare
// APPLICATION_ERROR in its Handshake packet and its own code and reason in
// the 1-RTT packet of the same datagram: the connection ends with the
// latter. A bare close alone still ends it.
TEST(ConnectionCore, ANamedApplicationCloseBesideABareOneWins) {
  struct Case {
    const char* name;
    bool named;
    const char* want;
  } cases[] = {
      {"bare, then named", true, "quic: Application error 0x100 (remote): authentication failed"},
      {"bare alone", false, "quic: the peer closed the connection with error 0xc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quictest::ServerKeys srv;
    auto setup = srv.Setup();
    setup.handshakeKeys = true;
    ConnectionCore core(Config{}, *net::AddrPort::Parse("192.0.2.1:443"));
    runtime::TimePoint now = runtime::TimePoint{} + std::chrono::hours(1);
    ASSERT_FALSE(core.StartEstablished(setup, now));
    Bytes bare, named;
    AppendConnectionClose(bare, false, uint64_t(TransportErrorCode::ApplicationError), 0, "");
    AppendConnectionClose(named, true, 0x100, 0, "authentication failed");
    Bytes datagram = srv.HandshakePacket(bare);
    if (c.named) AppendBytes(datagram, srv.Packet(named));
    core.Receive(datagram, now);
    ASSERT_TRUE(core.Closed());
    EXPECT_EQ(core.Err().Text(), c.want);
    auto* app = runtime::As<ApplicationErrorDetail>(core.Err());
    EXPECT_EQ(app != nullptr, c.named);
    if (app) EXPECT_EQ(app->code, 0x100u);
  }
}

// When the core acknowledges (RFC 9000 section 13.2): an ACK of its own on
// every second ack-eliciting packet, or max_ack_delay after a lone one, one
// for a whole batch however long, none for packets that elicit nothing; and
// otherwise on a packet that leaves anyway.
TEST(ConnectionCore, AcknowledgesOnlyWhenDueOrOnPacketsThatLeaveAnyway) {
  {
    SCOPED_TRACE("a lone ack-eliciting packet waits for max_ack_delay");
    CoreBed bed;
    bed.Deliver(Ping());
    EXPECT_TRUE(bed.Flush().empty());
    EXPECT_EQ(bed.core.NextTimeout(), bed.now + 25ms);
    bed.now += 24ms;
    EXPECT_TRUE(bed.Flush().empty());
    bed.now += 1ms;
    auto sent = bed.Flush();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].AckOnly());
    EXPECT_EQ(bed.core.Stats().loneAcksSent, 1u);
  }
  {
    SCOPED_TRACE("a batch of 64: one acknowledgement for all");
    CoreBed bed;
    for (int i = 0; i < 64; i++) bed.Deliver(Ping());
    auto sent = bed.Flush();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].Has(FrameType::Ack));
    for (const auto& f : sent[0].frames) {
      if (f.type == FrameType::Ack) EXPECT_EQ(f.ackRanges, (std::vector<AckRange>{{0, 63}}));
    }
    EXPECT_TRUE(bed.Flush().empty());
    EXPECT_EQ(bed.core.Stats().loneAcksSent, 0u);
  }
  {
    SCOPED_TRACE("packets that elicit nothing");
    CoreBed bed;
    Bytes padding;
    AppendPadding(padding, 20);
    for (int i = 0; i < 10; i++) bed.Deliver(padding);
    EXPECT_TRUE(bed.Flush().empty());
    bed.now += 1s;
    EXPECT_TRUE(bed.Flush().empty());
  }
  {
    SCOPED_TRACE("the ACK rides on data that leaves anyway");
    CoreBed bed;
    bed.Deliver(Ping());
    auto id = bed.core.OpenStream(true);
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(bed.core.StreamWrite(*id, runtime::AsBytes("request")).n, 7u);
    auto sent = bed.Flush();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].Has(FrameType::Stream));
    EXPECT_TRUE(sent[0].Has(FrameType::Ack));
    bed.now += 1s;
    EXPECT_EQ(AckOnly(bed.Flush()), 0u);
  }
}

// A download, two packets per turn of the owner task (the fewest a batch
// read takes while data flows): the core sends one datagram for every two
// it receives, and the window updates ride on the acknowledgements.
TEST(ConnectionCore, ADownloadCostsAtMostOneDatagramForTwo) {
  Config cfg;
  cfg.streamReceiveWindow = 256 << 10;
  cfg.connectionReceiveWindow = 1 << 20;
  CoreBed bed(cfg);
  auto id = bed.core.OpenStream(true);
  ASSERT_TRUE(id.ok());
  bed.core.StreamWrite(*id, runtime::AsBytes("GET"));
  bed.core.StreamCloseWrite(*id);
  bed.Flush();
  const Bytes chunk(1100, 'd');
  uint64_t off = 0;
  size_t sent = 0, received = 0;
  Bytes buf(64 << 10);
  for (int i = 0; i < 2000; i++, received++) {
    Bytes f;
    AppendStream(f, *id, off, chunk, false);
    off += chunk.size();
    bed.Deliver(f);
    bed.now += 100us;
    if (i % 2 == 0) continue;
    sent += bed.Flush().size();
    // The reader keeps up.
    while (bed.core.StreamRead(*id, buf).n > 0) {
    }
  }
  EXPECT_EQ(off, 2000u * 1100u);
  EXPECT_LE(double(sent) / double(received), 0.5) << sent << " sent for " << received;
  // None of those acknowledged a packet alone.
  EXPECT_EQ(bed.core.Stats().loneAcksSent, 0u);
}

// The owner task sleeps until NextTimeout: a timer the core cannot act on
// (a pacing time while the congestion window is full, an ACK owed with
// nothing to send) must never lie in the past after a Send, or the task
// would spin; only a full batch with more allowed to go makes it due at
// once. An upload held by the window and the pacer, acknowledged a little
// at a time, then idle: only the idle timer is left.
TEST(ConnectionCore, NextTimeoutNeverLiesInThePastAfterASend) {
  CoreBed bed;
  auto id = bed.core.OpenStream(true);
  ASSERT_TRUE(id.ok());
  const Bytes data(256 << 10, 'u');
  ASSERT_EQ(bed.core.StreamWrite(*id, data).n, data.size());
  bed.core.StreamCloseWrite(*id);
  int turns = 0;
  while (!bed.core.Flushed() && turns++ < 10000) {
    bed.Flush();
    if (bed.batch.Full()) {
      EXPECT_EQ(bed.core.NextTimeout(), bed.now);
    } else {
      ASSERT_GT(bed.core.NextTimeout(), bed.now) << "turn " << turns;
    }
    bed.now += 200us;
    if (turns % 4 == 0) bed.Deliver(bed.srv.AckAll());
  }
  ASSERT_TRUE(bed.core.Flushed());
  bed.Deliver(bed.srv.AckAll());
  bed.Flush();
  EXPECT_GE(bed.core.NextTimeout(), bed.now + 10s);
}

// The owner task's loop on virtual time: each turn sends what is due, then
// sleeps until NextTimeout (nothing arrives). Returns the turns taken until
// the core closed, or max when it did not.
int RunSilent(CoreBed& bed, int max) {
  for (int turns = 1; turns <= max; turns++) {
    bed.now = std::max(bed.now, bed.core.NextTimeout());
    bed.Flush();
    if (bed.core.Closed()) return turns;
  }
  return max;
}

// The same for a pacer whose answers disagree: it holds a packet back, yet
// names a time already passed for the next one.
TEST(ConnectionCore, APacerNamingAPassedTimeIsAskedAgainOnlyLater) {
  struct Disagreeing : SendAlgorithm {
    runtime::TimePoint TimeUntilSend(ByteCount) override { return runtime::TimePoint{} + 1ns; }
    bool HasPacingBudget(runtime::TimePoint) override { return false; }
    bool CanSend(ByteCount) override { return true; }
    void OnPacketSent(runtime::TimePoint, ByteCount, PacketNumber, ByteCount, bool) override {}
    void MaybeExitSlowStart() override {}
    void OnPacketAcked(PacketNumber, ByteCount, ByteCount, runtime::TimePoint) override {}
    void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
    void OnRetransmissionTimeout(bool) override {}
    void SetMaxDatagramSize(ByteCount) override {}
    void SetRTTStatsProvider(const RTTStats*) override {}
    bool InSlowStart() const override { return false; }
    bool InRecovery() const override { return false; }
    ByteCount GetCongestionWindow() const override { return 1 << 20; }
  };
  CoreBed bed;
  bed.core.SetCongestionControl(std::make_unique<Disagreeing>());
  auto id = bed.core.OpenStream(true);
  ASSERT_TRUE(id.ok());
  bed.core.StreamWrite(*id, runtime::AsBytes("held"));
  EXPECT_TRUE(bed.Flush().empty());
  EXPECT_GT(bed.core.NextTimeout(), bed.now);
}

// A keep-alive that falls due while the congestion window is full waits for
// room (an ACK, or the probe timer's packets): its passed due time must not
// stay the next timeout, or the owner task turns without sleeping until the
// connection ends. An upload to a server gone silent, then the owner's turns
// until the idle timeout ends it.
TEST(ConnectionCore, AKeepAliveHeldByAFullWindowIsNotDueAgainAtOnce) {
  Config cfg;
  cfg.keepAlive = 100ms;  // due well before the first probe timeout
  CoreBed bed(cfg);
  auto id = bed.core.OpenStream(true);
  ASSERT_TRUE(id.ok());
  const Bytes data(1 << 20, 'u');
  ASSERT_GT(bed.core.StreamWrite(*id, data).n, 0u);
  bed.Flush();
  ASSERT_TRUE(bed.core.StreamDataPending()) << "the window should hold data back";
  bed.now += 100ms;
  bed.Flush();
  EXPECT_GT(bed.core.NextTimeout(), bed.now);
  const runtime::TimePoint start = bed.now;
  int turns = RunSilent(bed, 1000);
  ASSERT_TRUE(bed.core.Closed()) << "still open after " << turns << " turns, " << (bed.now - start) / 1ms
                                 << " ms on";
  EXPECT_TRUE(IsIdleTimeout(bed.core.Err())) << bed.core.Err().Text();
  // The probe timer's backoff and a keep-alive after each probe.
  EXPECT_LT(turns, 40);
}

// Streams the server opens and the client cancels and closes at once (as
// TUIC's and HTTP/3's handlers do with streams they do not want): their
// state stays until the server acknowledges the STOP_SENDING, and their
// credit comes back only then, so a server that withholds acknowledgements
// cannot make the client track more streams than it allows.
TEST(ConnectionCore, ClosedPeerStreamsReturnTheirCreditWhenForgotten) {
  constexpr uint64_t kLimit = 10;
  Config cfg;
  cfg.maxIncomingUniStreams = kLimit;
  CoreBed bed(cfg);
  bed.core.HandleUniStreams();
  uint64_t credit = kLimit, opened = 0;
  auto takeCredit = [&](const std::vector<quictest::Opened>& sent) {
    for (const auto& o : sent) {
      for (const auto& f : o.frames) {
        if (f.type == FrameType::MaxStreamsUni) credit = std::max(credit, f.maximum);
      }
    }
  };
  for (int round = 0; round < 40; round++) {
    Bytes frames;
    for (; opened < credit; opened++) AppendStream(frames, opened * 4 + 3, 0, runtime::AsBytes("x"), false);
    if (!frames.empty()) bed.Deliver(frames);
    ASSERT_FALSE(bed.core.Closed()) << bed.core.Err().Text();
    for (uint64_t id : bed.core.TakeUniNews()) {
      bed.core.StreamCancelRead(id, 0x10c);
      bed.core.StreamClose(id);
    }
    bed.now += 5ms;
    takeCredit(bed.Flush());
    ASSERT_LE(bed.core.TrackedStreams(), kLimit) << "round " << round;
  }
  EXPECT_EQ(opened, kLimit);
  // Acknowledged at last: the state goes, and the credit comes back.
  bed.Deliver(bed.srv.AckAll());
  EXPECT_EQ(bed.core.TrackedStreams(), 0u);
  takeCredit(bed.Flush());
  EXPECT_EQ(credit, 2 * kLimit);
}

// A stream read to its end and closed while a window update for it was
// still to go is forgotten at once, with its credit back: the update is
// of no use any more, and nothing would look at the stream again once it
// went out.
TEST(ConnectionCore, AStreamClosedWithAWindowUpdatePendingIsForgotten) {
  Config cfg;
  cfg.maxIncomingUniStreams = 1;
  cfg.streamReceiveWindow = 1000;
  CoreBed bed(cfg);
  Bytes data;
  AppendStream(data, 3, 0, Bytes(600, 'd'), false);
  bed.Deliver(data);
  auto id = bed.core.TakeAccepted(false);
  ASSERT_TRUE(id);
  Bytes buf(1000);
  ASSERT_EQ(bed.core.StreamRead(*id, buf).n, 600u);  // half the window read: an update is due
  Bytes fin;
  AppendStream(fin, 3, 600, {}, true);
  bed.Deliver(fin);
  EXPECT_TRUE(runtime::Is(bed.core.StreamRead(*id, buf).err, runtime::ErrEOF));
  bed.core.StreamClose(*id);
  EXPECT_EQ(bed.core.TrackedStreams(), 0u);
  bool raised = false;
  for (const auto& o : bed.Flush()) raised |= o.Has(FrameType::MaxStreamsUni);
  EXPECT_TRUE(raised);
}

// A stateless reset is recognised by the last 16 bytes of a datagram that
// opened no packet, whatever comes before them (RFC 9000 section 10.3
// fills them with unpredictable bytes); a datagram too short for a reset or
// with another tail is no reset.
TEST(ConnectionCore, RecognisesAStatelessResetByItsTailAlone) {
  const Bytes token = quictest::Random(16);
  struct Case {
    const char* name;
    size_t before;  // unpredictable bytes before the tail
    bool tokenTail;
    bool reset;
  } cases[] = {
      {"unpredictable bytes, then the token", 24, true, true},
      {"the shortest reset", 5, true, true},
      {"too short for a reset", 4, true, false},
      {"another tail", 24, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = quictest::ServerKeys::DefaultParams();
    params.statelessResetToken = token;
    CoreBed bed({}, params);
    Bytes d = quictest::Random(c.before);
    d[0] = 0x40 | (d[0] & 0x3f);  // a short header's first bits
    AppendBytes(d, c.tokenTail ? token : quictest::Random(16));
    bed.core.Receive(d, bed.now);
    EXPECT_EQ(bed.core.Closed(), c.reset);
    EXPECT_EQ(IsStatelessReset(bed.core.Err()), c.reset) << bed.core.Err().Text();
  }
}

}  // namespace
}  // namespace zantor::platform::quic
