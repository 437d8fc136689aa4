// The controllers on a simulated path: a fixed-rate bottleneck with a
// drop-tail queue and a fixed propagation delay, driven in 100 us steps on
// a test clock, with the transport's calling sequence (per ACK: RTT sample,
// MaybeExitSlowStart, OnPacketAcked per packet, OnCongestionEvent per loss,
// one OnCongestionEventEx). Deterministic: no real time, no threads.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion_choice/congestion_choice.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"
#include "transport/tuic/congestion_v2/test_rtt_stats.h"

namespace zantor::transport::tuic::congestion_choice {
namespace {

using platform::quic::AckedPacketInfo;
using platform::quic::LostPacketInfo;
using platform::quic::PacketNumber;
using platform::quic::SendAlgorithm;
using congestion_v2::FromNanos;
using congestion_v2::kMillisecond;
using congestion_v2::kSecond;

// The defaults belong together: 1,250,000 bytes per second over a 40 ms round trip is 50,000
// bytes, so a test that changes the rate has to recompute queueLimit to keep the queue at one such
// product.
struct Link {
  int64_t bytesPerSecond = 1'250'000;  // 10 Mbit/s
  int64_t oneWay = 20 * kMillisecond;  // 40 ms RTT
  int64_t queueLimit = 50'000;         // one BDP
};

// Plays sender and path at once. Run advances the clock; in each step processAcks settles what has
// arrived or been lost, then send fills the room this made. flight_ holds the unsettled packets in
// sending order, and inFlight_ is their number times kSize, dropped ones included until they are
// declared lost. The controller is held by reference and must outlive the simulation.
class PathSim {
 public:
  PathSim(SendAlgorithm& cc, Link link) : cc_(cc), link_(link) { cc_.SetRTTStatsProvider(&rtt_); }

  std::function<void(int64_t now)> onStep;

  // Runs until `until` (ns since the start); returns the bytes delivered
  // from `measureFrom` on.
  int64_t Run(int64_t until, int64_t measureFrom) {
    int64_t delivered = 0;
    // The end is counted from start_, not from the current time, so a second call continues where
    // the first ended.
    for (; now_ < start_ + until; now_ += kStep) {
      int64_t acked = processAcks();
      if (now_ >= start_ + measureFrom) delivered += acked;
      send();
      if (onStep) onStep(now_ - start_);
      if (cc_.Failure()) ADD_FAILURE() << cc_.Failure().Text();
    }
    return delivered;
  }

  int64_t Lost() const { return lost_; }

 private:
  static constexpr int64_t kStep = 100'000;
  static constexpr int64_t kSize = 1280;

  struct Packet {
    PacketNumber pn;
    int64_t sent;
    int64_t ackAt;
    bool dropped;
  };

  int64_t processAcks() {
    acked_.clear();
    lostList_.clear();
    PacketNumber largest = -1;
    int64_t largestSent = 0;
    for (const auto& p : flight_) {
      // Acknowledgement times rise in sending order because linkFreeAt_ only grows, so the first
      // packet still under way ends the search. Dropped packets have no arrival time and are
      // passed over.
      if (!p.dropped && p.ackAt > now_) break;
      if (!p.dropped) {
        acked_.push_back({p.pn, uint64_t(kSize), {}});
        largest = p.pn;
        largestSent = p.sent;
      }
    }
    // A step without new acknowledgements keeps the earlier largest number, so the time threshold
    // can still declare losses.
    if (largest < largestAcked_) largest = largestAcked_;
    largestAcked_ = largest;
    // Packet threshold 3, or a later packet acknowledged and 9/8 RTT gone.
    int64_t srtt = congestion_v2::Nanos(rtt_.SmoothedRTT());
    for (const auto& p : flight_) {
      if (!p.dropped) continue;
      if (p.pn >= largest) break;
      if (largest >= p.pn + 3 || now_ - p.sent > srtt * 9 / 8) lostList_.push_back({p.pn, uint64_t(kSize)});
    }
    if (acked_.empty() && lostList_.empty()) return 0;

    // Taken before any packet is removed, so the controller calls of this step share one value.
    uint64_t prior = uint64_t(inFlight_);
    runtime::TimePoint t = FromNanos(now_);
    if (!acked_.empty()) {
      // The RTT sample goes in first, taken from the newest acknowledged packet, so the controller
      // calls below see updated statistics.
      rtt_.Sample(FromNanos(now_ - largestSent) - FromNanos(0));
      cc_.MaybeExitSlowStart();
      for (const auto& a : acked_) cc_.OnPacketAcked(a.packetNumber, a.bytesAcked, prior, t);
    }
    for (const auto& l : lostList_) cc_.OnCongestionEvent(l.packetNumber, l.bytesLost, prior);
    cc_.OnCongestionEventEx(prior, t, acked_, lostList_);

    size_t ai = 0, li = 0;
    std::deque<Packet> rest;
    for (const auto& p : flight_) {
      // acked_ and lostList_ were filled in flight_ order, so one pass with two cursors removes
      // both.
      if (ai < acked_.size() && acked_[ai].packetNumber == p.pn) {
        ++ai;
        continue;
      }
      if (li < lostList_.size() && lostList_[li].packetNumber == p.pn) {
        ++li;
        continue;
      }
      rest.push_back(p);
    }
    flight_.swap(rest);
    inFlight_ -= int64_t(acked_.size() + lostList_.size()) * kSize;
    lost_ += int64_t(lostList_.size());
    return int64_t(acked_.size()) * kSize;
  }

  void send() {
    // Polled at each step instead of waiting on a timer; the cap of 1,000 packets bounds a step if
    // the controller keeps allowing sends.
    for (int i = 0; i < 1000 && cc_.CanSend(uint64_t(inFlight_)) && cc_.HasPacingBudget(FromNanos(now_)); ++i) {
      PacketNumber pn = ++lastSent_;
      inFlight_ += kSize;
      cc_.OnPacketSent(FromNanos(now_), uint64_t(inFlight_), pn, kSize, true);
      // Bytes still queued, derived from how long the link stays busy. With 50,000 allowed, a 39th
      // packet of 1,280 bytes sent at the same instant fits (49,920) and a 40th is dropped.
      int64_t backlog = std::max<int64_t>(linkFreeAt_ - now_, 0) * link_.bytesPerSecond / kSecond;
      if (backlog + kSize > link_.queueLimit) {
        flight_.push_back({pn, now_, 0, true});
        continue;
      }
      // One packet occupies the link for 1,024,000 ns at 1,250,000 bytes per second; its
      // acknowledgement is due 40 ms after that.
      linkFreeAt_ = std::max(linkFreeAt_, now_) + kSize * kSecond / link_.bytesPerSecond;
      flight_.push_back({pn, now_, linkFreeAt_ + 2 * link_.oneWay, false});
    }
  }

  SendAlgorithm& cc_;
  Link link_;
  testing::TestRTTStats rtt_;
  // Far from 0 because the pacer and the sampler read a time of 0 as unset. Declared before now_,
  // which is initialised from it.
  const int64_t start_ = 1000 * kSecond;
  int64_t now_ = start_;
  int64_t linkFreeAt_ = 0;
  int64_t inFlight_ = 0;
  PacketNumber lastSent_ = 0;
  PacketNumber largestAcked_ = -1;
  int64_t lost_ = 0;
  std::deque<Packet> flight_;
  std::vector<AckedPacketInfo> acked_;
  std::vector<LostPacketInfo> lostList_;
};

TEST(LinkSimulation, EveryControllerFillsTheLink) {
  for (const char* name : {"cubic", "new_reno", "zad_ezed_o1", "bbr", "ved_odor_o2"}) {
    for (const char* profile : {"standard", "aggressive", "conservative"}) {
      // The profile varies only for bbr; the other names run once.
      if (std::string_view(name) != "bbr" && std::string_view(profile) != "standard") continue;
      auto cc = NewCongestionController(name, 0, profile, 1280);
      Link link;
      PathSim sim(*cc, link);
      int64_t delivered = sim.Run(20 * kSecond, 5 * kSecond);
      // Covers second 5 to second 20, which leaves the start-up out. The bounds below are
      // 1,000,000 and 1,262,500 bytes per second.
      double goodput = double(delivered) / 15.0;
      EXPECT_GT(goodput, 0.8 * double(link.bytesPerSecond)) << name << " " << profile;
      EXPECT_LE(goodput, 1.01 * double(link.bytesPerSecond)) << name << " " << profile;
    }
  }
}

TEST(LinkSimulation, BBRBandwidthEstimateMatchesTheBottleneck) {
  for (int64_t rate : {int64_t(1'250'000), int64_t(6'250'000)}) {  // 10 and 50 Mbit/s
    Link link;
    link.bytesPerSecond = rate;
    // One bandwidth-delay product at either rate: 50,000 or 250,000 bytes.
    link.queueLimit = rate * 2 * link.oneWay / kSecond;
    const double bits = double(rate) * 8;
    for (const char* profile : {"standard", "aggressive", "conservative"}) {
      auto cc = NewCongestionController("bbr", 0, profile, 1280);
      PathSim sim(*cc, link);
      sim.Run(15 * kSecond, 0);
      auto* bbr = dynamic_cast<congestion_v2::BBRSender*>(cc.get());
      EXPECT_NEAR(double(bbr->MaxBandwidth()), bits, 0.2 * bits) << profile << " " << rate;
      EXPECT_TRUE(bbr->IsAtFullBandwidth());
      // The per-packet table stays about one window long.
      EXPECT_LT(bbr->Sampler().TrackedPackets(), 1000u);
    }
    auto v1 = NewCongestionController("zad_ezed_o1", 0, "", 1280);
    PathSim sim(*v1, link);
    sim.Run(15 * kSecond, 0);
    auto* bbr1 = dynamic_cast<congestion::BBRSender*>(v1.get());
    EXPECT_NEAR(double(bbr1->MaxBandwidth()), bits, 0.2 * bits) << "v1 " << rate;
    // DRAIN ended: the window is no longer a multiple of itself.
    EXPECT_EQ(bbr1->GetMode(), congestion::BBRSender::Mode::ProbeBW) << rate;
    EXPECT_LT(bbr1->GetCongestionWindow(), uint64_t(4 * rate * 2 * link.oneWay / kSecond)) << rate;
    EXPECT_LT(bbr1->Sampler().TrackedPackets(), 1000u);
  }
}

// Ten seconds on, the minimum RTT expires: PROBE_RTT holds the window at
// four datagrams for at least 200 ms, then PROBE_BW resumes.
TEST(LinkSimulation, ProbeRTTHoldsTheMinimumWindow) {
  auto cc = NewCongestionController("bbr", 0, "standard", 1280);
  auto* bbr = dynamic_cast<congestion_v2::BBRSender*>(cc.get());
  PathSim sim(*cc, Link{});
  int64_t entered = -1, left = -1;
  // Records the first entry and the first exit, to the 100 us step. While in the mode, 5,119 bytes
  // in flight must allow a send and 5,120 must not, which pins the window exactly.
  sim.onStep = [&](int64_t now) {
    bool inProbeRtt = bbr->GetMode() == congestion_v2::BBRSender::Mode::ProbeRTT;
    if (inProbeRtt && entered < 0) entered = now;
    if (inProbeRtt) {
      EXPECT_TRUE(cc->CanSend(uint64_t(bbr->MinCongestionWindow() - 1)));
      EXPECT_FALSE(cc->CanSend(uint64_t(bbr->MinCongestionWindow())));
    }
    if (!inProbeRtt && entered >= 0 && left < 0) left = now;
  };
  sim.Run(13 * kSecond, 0);
  ASSERT_GE(entered, 10 * kSecond);
  ASSERT_GT(left, entered);
  EXPECT_GE(left - entered, 200 * kMillisecond);
  EXPECT_EQ(bbr->GetMode(), congestion_v2::BBRSender::Mode::ProbeBW);
}

}  // namespace
}  // namespace zantor::transport::tuic::congestion_choice
