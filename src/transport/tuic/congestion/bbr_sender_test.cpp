#include "transport/tuic/congestion/bbr_sender.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "transport/tuic/congestion_v2/test_rtt_stats.h"

namespace zantor::transport::tuic::congestion {
namespace {

using namespace std::chrono_literals;
using platform::quic::AckedPacketInfo;
using platform::quic::LostPacketInfo;
using testing::At;

void Send(BBRSender& s, PacketNumber n, Bytes inFlightAfter, runtime::TimePoint t) {
  s.OnPacketSent(t, uint64_t(inFlightAfter), n, 1280, true);
}

void Event(BBRSender& s, Bytes prior, runtime::TimePoint t, std::vector<PacketNumber> acked,
           std::vector<PacketNumber> lost = {}) {
  std::vector<AckedPacketInfo> a;
  for (auto n : acked) a.push_back({n, 1280, {}});
  std::vector<LostPacketInfo> l;
  for (auto n : lost) l.push_back({n, 1280});
  s.OnCongestionEventEx(uint64_t(prior), t, a, l);
}

TEST(BBRv1, InitialWindowUntilTheFirstEvent) {
  BBRSender s(1400, 32 * 1280);
  EXPECT_EQ(s.GetCongestionWindow(), 40960u);
  EXPECT_TRUE(s.CanSend(40959));
  EXPECT_FALSE(s.CanSend(40960));
  EXPECT_TRUE(s.InSlowStart());
}

// The floor is four datagrams. (A floor of initial window x datagram size
// would be 40,960 x 1,280 bytes for the default window, above the ceiling of
// 10,000 datagrams, and would pin the window there.)
TEST(BBRv1, WindowFloorIsFourDatagrams) {
  BBRSender s(1280, 1280);
  EXPECT_EQ(s.WindowFloor(), 5120);
  Send(s, 1, 1280, At(0ms));
  Send(s, 2, 2560, At(0ms));
  Event(s, 2560, At(50ms), {1});
  EXPECT_EQ(s.GetCongestionWindow(), 5120u);
  // Losses cannot take the recovery window below the floor either.
  Event(s, 1280, At(60ms), {}, {2});
  Event(s, 0, At(70ms), {}, {});
  EXPECT_GE(s.GetCongestionWindow(), 5120u);

  BBRSender big(1280, 32 * 1280);
  Send(big, 1, 1280, At(0ms));
  Event(big, 1280, At(50ms), {1});
  EXPECT_LE(big.GetCongestionWindow(), 10000u * 1280);
  EXPECT_GE(big.GetCongestionWindow(), 40960u);
}

TEST(BBRv1, MaxDatagramSize) {
  BBRSender atFloor(1280, 5120);
  atFloor.SetMaxDatagramSize(1400);
  EXPECT_EQ(atFloor.GetCongestionWindow(), 5600u);
  EXPECT_EQ(atFloor.WindowFloor(), 5600);

  BBRSender s(1280, 40960);
  s.SetMaxDatagramSize(1400);
  EXPECT_EQ(s.GetCongestionWindow(), 40960u);
  s.SetMaxDatagramSize(1280);
  ASSERT_TRUE(s.Failure());
  EXPECT_EQ(s.Failure().Text(), "congestion BUG: decreased max datagram size from 1400 to 1280");
  EXPECT_EQ(s.WindowFloor(), 5600);
}

TEST(BBRv1, LossesAndRounds) {
  BBRSender s(1280, 40960);
  Send(s, 1, 1280, At(0ms));
  Send(s, 2, 2560, At(0ms));
  // A loss of a packet never sent changes no totals; losses alone start no round.
  Event(s, 2560, At(10ms), {}, {99});
  EXPECT_EQ(s.Sampler().TotalBytesLost(), 0);
  EXPECT_EQ(s.RoundTripCount(), 0);
  Event(s, 2560, At(10ms), {}, {1});
  EXPECT_EQ(s.Sampler().TotalBytesLost(), 1280);
  EXPECT_EQ(s.RoundTripCount(), 0);
  Event(s, 1280, At(50ms), {2});
  EXPECT_EQ(s.RoundTripCount(), 1);
  EXPECT_EQ(s.Sampler().TotalBytesAcked(), 1280);
  EXPECT_EQ(s.Sampler().TrackedPackets(), 0u);
}

// ACK-only packets are never reported acknowledged or lost: keeping a state
// for them would grow the table for the whole connection.
TEST(BBRv1, OnlyAckElicitingPacketsAreTracked) {
  BBRSender s(1280, 40960);
  for (PacketNumber n = 1; n <= 100; ++n) s.OnPacketSent(At(1ms * n), 0, n, 50, false);
  EXPECT_EQ(s.Sampler().TrackedPackets(), 0u);
  EXPECT_EQ(s.Sampler().TotalBytesSent(), 0);
  Send(s, 101, 1280, At(200ms));
  EXPECT_EQ(s.Sampler().TrackedPackets(), 1u);
}

TEST(BBRv1, MinRttExpiresOnlyWithANewSample) {
  BBRSender s(1280, 40960);
  for (PacketNumber n = 1; n <= 3; ++n) Send(s, n, n * 1280, At(0ms));
  Event(s, 3840, At(50ms), {1});
  ASSERT_EQ(s.MinRtt(), 50 * kMillisecond);
  // Twenty seconds later, an acknowledgement that yields no sample.
  Event(s, 2560, At(20s), {42});
  EXPECT_NE(s.GetMode(), BBRSender::Mode::ProbeRTT);
  EXPECT_EQ(s.MinRtt(), 50 * kMillisecond);
  // One that does: the old minimum has expired.
  Event(s, 2560, At(20s), {2});
  EXPECT_EQ(s.GetMode(), BBRSender::Mode::ProbeRTT);
  EXPECT_EQ(s.GetCongestionWindow(), uint64_t(s.WindowFloor()));
}

TEST(BBRv1, FirstProbeBWPhaseIsNeverTheDrainingOne) {
  std::set<int> seen;
  for (uint64_t r = 0; r < 1000; ++r) seen.insert(BBRSender::FirstProbeBWPhase(r));
  seen.insert(BBRSender::FirstProbeBWPhase(~uint64_t{0}));  // the top bit is not part of the draw
  EXPECT_EQ(seen, (std::set<int>{0, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace zantor::transport::tuic::congestion
