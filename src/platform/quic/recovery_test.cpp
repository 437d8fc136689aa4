/*
 * Drives loss detection and received-packet tracking with hand-built packets, ACK frames and
 * explicit times, so no test waits on a real clock. Packets enter through OnPacketSent, then OnAck
 * or OnTimeout decides what was acknowledged or lost. The tests compare the returned result, the
 * RTT estimate and the next deadline with values worked out by hand. Where the congestion
 * controller matters, a recording fake stands in for it and its call list is checked in order. The
 * last test feeds arrivals to the tracker and checks its ranges and when an ACK falls due.
 */
#include "platform/quic/recovery.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/quic/ack_tracker.h"

namespace zantor::platform::quic {
namespace {

using std::chrono::milliseconds;
using T = runtime::TimePoint;
// Every test time is an offset from this point, so none can equal a default-constructed time.
const T kRecoveryStart = T{} + std::chrono::seconds(1000);

// Records the hook calls in order, so the tests check what a controller
// sees.
class Recorder : public SendAlgorithm {
 public:
  std::vector<std::string> calls;
  // Empty means no failure; a test sets it to make Failure() report one.
  runtime::Error failure;
  // The pacing and window answers are fixed to permit sending, so this fake holds no packet back.
  runtime::TimePoint TimeUntilSend(ByteCount) override { return {}; }
  bool HasPacingBudget(runtime::TimePoint) override { return true; }
  void OnPacketSent(runtime::TimePoint, ByteCount inFlight, PacketNumber pn, ByteCount, bool) override {
    calls.push_back("sent " + std::to_string(pn) + " inflight " + std::to_string(inFlight));
  }
  bool CanSend(ByteCount) override { return true; }
  void MaybeExitSlowStart() override { calls.push_back("maybe-exit"); }
  void OnPacketAcked(PacketNumber pn, ByteCount, ByteCount prior, runtime::TimePoint) override {
    calls.push_back("acked " + std::to_string(pn) + " prior " + std::to_string(prior));
  }
  void OnCongestionEvent(PacketNumber pn, ByteCount, ByteCount) override {
    calls.push_back("lost " + std::to_string(pn));
  }
  // Keeps only the two counts, acknowledged then lost: "event 2/3" is two acknowledged and three
  // lost.
  void OnCongestionEventEx(ByteCount, runtime::TimePoint, std::span<const AckedPacketInfo> a,
                           std::span<const LostPacketInfo> l) override {
    calls.push_back("event " + std::to_string(a.size()) + "/" + std::to_string(l.size()));
  }
  void OnRetransmissionTimeout(bool r) override { calls.push_back(r ? "persistent" : "rto"); }
  void SetMaxDatagramSize(ByteCount) override {}
  void SetRTTStatsProvider(const RTTStats*) override {}
  bool InSlowStart() const override { return true; }
  bool InRecovery() const override { return false; }
  ByteCount GetCongestionWindow() const override { return 1 << 20; }
  runtime::Error Failure() const override { return failure; }
};

// The default size makes bytes in flight read as a packet count times 1000.
SentPacket Eliciting(PacketNumber pn, T t, ByteCount size = 1000) {
  SentPacket p;
  p.pn = pn;
  p.timeSent = t;
  p.size = size;
  p.ackEliciting = true;
  p.inFlight = true;
  return p;
}

// Ranges are inclusive at both ends, so {4, 5} acknowledges two packets. Type 0x02 is the ACK
// frame without ECN counts.
Frame Ack(std::vector<AckRange> ranges, uint64_t delay = 0) {
  Frame f;
  f.type = FrameType::Ack;
  f.rawType = 0x02;
  f.ackRanges = std::move(ranges);
  f.ackDelay = delay;
  return f;
}

TEST(LossDetection, AckSamplesRttFeedsTheHookAndDeclaresLossByCount) {
  Recorder cc;
  RTTStatsImpl rtt;
  LossDetection ld(&cc, &rtt);
  for (PacketNumber pn = 0; pn < 6; pn++) ld.OnPacketSent(Space::Initial, Eliciting(pn, kRecoveryStart + milliseconds(pn)));
  EXPECT_EQ(ld.BytesInFlight(), 6000u);
  EXPECT_EQ(cc.calls.back(), "sent 5 inflight 6000");
  cc.calls.clear();

  // 4 and 5 acknowledged: 0, 1 and 2 are three or more below the largest
  // acknowledged and so lost; 3 waits for the time threshold.
  auto r = ld.OnAck(Space::Initial, Ack({{4, 5}}), kRecoveryStart + milliseconds(105));
  ASSERT_TRUE(r.ok());
  // Taken from the largest acknowledged packet: 5 left at 5 ms and its ACK came at 105 ms.
  EXPECT_EQ(rtt.LatestRTT(), milliseconds(100));
  ASSERT_EQ(r->acked.size(), 2u);
  ASSERT_EQ(r->lost.size(), 3u);
  EXPECT_EQ(r->lost[0].pn, 0);
  EXPECT_EQ(r->lost[2].pn, 2);
  // Both acknowledged packets report the 6000 bytes in flight before this ACK, not a figure that
  // shrinks between them. Acknowledgements come before losses, and the summary event closes the
  // batch.
  std::vector<std::string> want = {"maybe-exit", "acked 4 prior 6000", "acked 5 prior 6000", "lost 0", "lost 1",
                                   "lost 2", "event 2/3"};
  EXPECT_EQ(cc.calls, want);
  EXPECT_EQ(ld.BytesInFlight(), 1000u);  // 3
  // A loss timer is armed at 3's send time plus 9/8 of the RTT.
  T deadline = ld.Deadline();
  // 3 ms + 112.5 ms = 115.5 ms after the start.
  EXPECT_EQ(deadline, kRecoveryStart + milliseconds(3) + std::chrono::nanoseconds(milliseconds(100)) * 9 / 8);
  cc.calls.clear();
  auto early = ld.OnTimeout(deadline - milliseconds(1));
  ASSERT_TRUE(early.ok());
  EXPECT_TRUE(early->lost.empty());
  auto t = ld.OnTimeout(deadline);
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->lost.size(), 1u);
  // This expiry was the loss timer, so it declares a loss and asks for no probes.
  EXPECT_EQ(t->probes, 0);
  EXPECT_EQ(cc.calls, (std::vector<std::string>{"lost 3", "event 0/1"}));
  EXPECT_EQ(ld.BytesInFlight(), 0u);
}

TEST(LossDetection, RejectsAnAckOfAnUnsentPacketAndReportsControllerFailure) {
  Recorder cc;
  RTTStatsImpl rtt;
  LossDetection ld(&cc, &rtt);
  ld.OnPacketSent(Space::Application, Eliciting(0, kRecoveryStart));
  // Only packet 0 was sent, so a range reaching 7 acknowledges numbers that never existed.
  auto r = ld.OnAck(Space::Application, Ack({{0, 7}}), kRecoveryStart + milliseconds(10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(runtime::As<TransportErrorDetail>(r.error())->code, TransportErrorCode::ProtocolViolation);

  cc.failure = runtime::Error::New("sample for an unknown packet");
  // This ACK is valid, so the error can only come from the controller's Failure().
  r = ld.OnAck(Space::Application, Ack({{0, 0}}), kRecoveryStart + milliseconds(10));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("unknown packet"), std::string::npos);
}

TEST(LossDetection, ProbeTimeoutBacksOffAndDroppedSpacesLeaveFlight) {
  RTTStatsImpl rtt;
  // One 100 ms sample gives a smoothed RTT of 100 and a deviation of 50, so the PTO is 100 + 4 *
  // 50 = 300 ms.
  rtt.UpdateRTT(milliseconds(100), {}, kRecoveryStart);
  LossDetection ld(nullptr, &rtt);
  ld.SetPeerCompletedAddressValidation();
  ld.OnPacketSent(Space::Handshake, Eliciting(0, kRecoveryStart));
  runtime::Duration pto = rtt.PTO(false);
  EXPECT_EQ(ld.Deadline(), kRecoveryStart + pto);
  auto t = ld.OnTimeout(kRecoveryStart + pto);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->probes, 2);
  EXPECT_EQ(t->probeSpace, Space::Handshake);
  EXPECT_EQ(ld.Deadline(), kRecoveryStart + 2 * pto);  // doubled
  // Application data is not probed before the handshake is confirmed.
  ld.DropSpace(Space::Handshake);
  EXPECT_EQ(ld.BytesInFlight(), 0u);
  ld.OnPacketSent(Space::Application, Eliciting(0, kRecoveryStart));
  EXPECT_EQ(ld.Deadline(), runtime::kNoDeadline);
  ld.SetHandshakeConfirmed();
  // 300 + 25 ms. The doubling from the Handshake timeout is gone once that space is dropped, and
  // only Application adds the peer's ACK delay.
  EXPECT_EQ(ld.Deadline(), kRecoveryStart + pto + rtt.MaxAckDelay());
}

TEST(LossDetection, PersistentCongestionCollapsesTheWindow) {
  Recorder cc;
  RTTStatsImpl rtt;
  LossDetection ld(&cc, &rtt);
  ld.OnPacketSent(Space::Application, Eliciting(0, kRecoveryStart));
  // Gives a 10 ms RTT sample before the long run of packets starts.
  ASSERT_TRUE(ld.OnAck(Space::Application, Ack({{0, 0}}), kRecoveryStart + milliseconds(10)).ok());
  // Everything from 1 to 10 spread over far more than three PTOs is lost
  // when 11 is acknowledged.
  for (PacketNumber pn = 1; pn <= 11; pn++) {
    ld.OnPacketSent(Space::Application, Eliciting(pn, kRecoveryStart + milliseconds(20) + pn * milliseconds(100)));
  }
  cc.calls.clear();
  // 1 to 8 are lost by packet count. 9 and 10 are too close to 11 for that, but at 280 and 180 ms
  // old they exceed 9/8 of the 80 ms sample. Three PTOs are then about 386 ms, against 900 ms
  // between sending 1 and 10.
  auto r = ld.OnAck(Space::Application, Ack({{11, 11}}), kRecoveryStart + milliseconds(1200));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->lost.size(), 10u);
  EXPECT_EQ(cc.calls.back(), "persistent");
}

TEST(LossDetection, AckOnlyPacketsAreBoundedAndReportWhatTheyCovered) {
  RTTStatsImpl rtt;
  LossDetection ld(nullptr, &rtt);
  for (PacketNumber pn = 0; pn < 10000; pn++) {
    // ackEliciting and inFlight keep their defaults, and such packets do not count as outstanding.
    SentPacket p;
    p.pn = pn;
    p.timeSent = kRecoveryStart;
    p.largestAckedInAck = pn * 2;
    ld.OnPacketSent(Space::Application, p);
  }
  EXPECT_EQ(ld.Outstanding(Space::Application), 0u);
  ld.OnPacketSent(Space::Application, Eliciting(10000, kRecoveryStart));
  auto r = ld.OnAck(Space::Application, Ack({{9990, 10000}}), kRecoveryStart + milliseconds(5));
  ASSERT_TRUE(r.ok());
  // 9999 is the highest ACK-only packet covered; 10000 carried no ACK.
  EXPECT_EQ(r->largestAckedInAck, 9999 * 2);
}

TEST(ReceivedPacketTracker, RangesDuplicatesAndAckTiming) {
  ReceivedPacketTracker t;
  const auto mad = milliseconds(25);
  // A lone ack-eliciting packet may wait up to the maximum ACK delay.
  t.OnPacket(0, true, kRecoveryStart, mad);
  EXPECT_FALSE(t.AckDue(kRecoveryStart));
  EXPECT_EQ(t.AckDeadline(), kRecoveryStart + mad);
  t.OnPacket(1, true, kRecoveryStart, mad);
  EXPECT_TRUE(t.AckDue(kRecoveryStart));  // second ack-eliciting packet
  uint64_t delay;
  auto ranges = t.TakeAck(kRecoveryStart + milliseconds(8), 3, delay);
  EXPECT_EQ(ranges, (std::vector<AckRange>{{0, 1}}));
  // 8 ms is 8000 microseconds, shifted by the exponent 3 to 1000.
  EXPECT_EQ(delay, 8000u >> 3);
  EXPECT_FALSE(t.HasUnacked());

  t.OnPacket(5, false, kRecoveryStart, mad);  // not eliciting: no ack due
  EXPECT_FALSE(t.HasUnacked());
  t.OnPacket(3, true, kRecoveryStart, mad);  // reordered: at once
  EXPECT_TRUE(t.AckDue(kRecoveryStart));
  t.OnPacket(4, true, kRecoveryStart, mad);  // fills the gap: 3..5 merge
  t.OnPacket(2, true, kRecoveryStart, mad);  // and 0..5 become one range
  EXPECT_EQ(t.Ranges(), (std::vector<AckRange>{{0, 5}}));
  EXPECT_TRUE(t.IsDuplicate(4));
  EXPECT_FALSE(t.IsDuplicate(6));

  // A peer that skips numbers cannot grow the ranges past the cap; what
  // falls off is treated as already received.
  ReceivedPacketTracker s;
  // Only even numbers arrive, so no two ranges touch and 500 would be needed without the cap.
  for (PacketNumber pn = 0; pn < 1000; pn += 2) s.OnPacket(pn, true, kRecoveryStart, mad);
  EXPECT_EQ(s.Ranges().size(), kMaxAckRanges);
  // 1 never arrived, but it lies below the ranges still kept.
  EXPECT_TRUE(s.IsDuplicate(1));
  EXPECT_EQ(s.Largest(), 998);
  // Ranges below 990 are forgotten, leaving 990, 992, 994, 996 and 998.
  s.OnAckAcknowledged(990);
  EXPECT_EQ(s.Ranges().size(), 5u);  // 990..998
}

}  // namespace
}  // namespace zantor::platform::quic
