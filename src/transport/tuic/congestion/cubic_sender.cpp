/*
 * Turns send, acknowledgement and loss events into a congestion window and a pacing rate. Each
 * sent packet is charged to the pacer, whose rate is derived from the window and the smoothed RTT.
 * An acknowledgement outside recovery may grow the window by slow start, Reno counting or the
 * Cubic curve. A loss cuts it and records the largest packet sent so far, and that mark decides
 * both which later losses are ignored and when recovery ends. Windows are in bytes and times in
 * nanoseconds, except inside the curve.
 */
#include "transport/tuic/congestion/cubic_sender.h"
#include "runtime/errorf.h"

#include <algorithm>
#include <cmath>

namespace zantor::transport::tuic::congestion {

runtime::Error DecreasedDatagramSizeError(Bytes from, Bytes to) {
  return runtime::Errorf("congestion BUG: decreased max datagram size from {} to {}", from, to);
}

// ---- Cubic ----

float Cubic::Beta() const {
  // Models n flows of which one backs off: n = 1 gives kBeta, 0.7, and n = 2 would give 0.85.
  return (float(numConnections_) - 1 + kBeta) / float(numConnections_);
}
float Cubic::BetaLastMax() const {
  return (float(numConnections_) - 1 + kBetaLastMax) / float(numConnections_);
}
// Cutting to 0.7 instead of Reno's half has to be paired with slower additive growth for equal
// average throughput: 3 x 0.3 / 1.7 = 0.53 segments per window.
float Cubic::Alpha() const {
  float b = Beta();
  float n = float(numConnections_);
  return 3 * n * n * (1 - b) / (1 + b);
}

void Cubic::Reset() {
  epoch_ = 0;
  lastMaxCongestionWindow_ = 0;
  ackedBytesCount_ = 0;
  estimatedTCPcongestionWindow_ = 0;
  originPointCongestionWindow_ = 0;
  timeToOriginPoint_ = 0;
}

Bytes Cubic::CongestionWindowAfterPacketLoss(Bytes w) {
  // A loss before reaching the last maximum means competing flows: give up a
  // little more headroom so they can converge.
  if (w + kSegmentSize < lastMaxCongestionWindow_) {
    lastMaxCongestionWindow_ = Bytes(BetaLastMax() * float(w));
  } else {
    lastMaxCongestionWindow_ = w;
  }
  // A zero epoch makes the next acknowledgement anchor a new curve at the window it is given.
  epoch_ = 0;
  return Bytes(float(w) * Beta());
}

// Returns the larger of the capped cubic target and the Reno estimate. The acked count is cleared
// on each call, so both use just this acknowledgement's bytes.
Bytes Cubic::CongestionWindowAfterAck(Bytes ackedBytes, Bytes w, int64_t minRtt, int64_t eventTime) {
  ackedBytesCount_ += ackedBytes;
  if (epoch_ == 0) {
    epoch_ = eventTime;
    ackedBytesCount_ = ackedBytes;
    estimatedTCPcongestionWindow_ = w;
    if (lastMaxCongestionWindow_ <= w) {
      timeToOriginPoint_ = 0;
      originPointCongestionWindow_ = w;
    } else {
      // Solves for the time at which the curve reaches the old maximum. kCubeFactor inverts the
      // scaling used for delta below, so at time zero delta is about the whole drop: from 70,000
      // back to 100,000 takes 3,975 units, about 3.9 s.
      timeToOriginPoint_ = uint32_t(std::cbrt(double(uint64_t(lastMaxCongestionWindow_ - w) * kCubeFactor)));
      originPointCongestionWindow_ = lastMaxCongestionWindow_;
    }
  }
  // Elapsed time in units of 1/1024 s, the curve's fixed-point time base.
  int64_t elapsed = (eventTime + minRtt - epoch_) / kMicrosecond * 1024 / 1'000'000;
  // The sign is dropped for the cube and restored by the target, which subtracts delta before the
  // plateau and adds it after.
  int64_t offset = int64_t(timeToOriginPoint_) - elapsed;
  if (offset < 0) offset = -offset;
  // A long epoch's cube outgrows 64 bits; the target is capped just below.
  __int128 delta = (static_cast<__int128>(kCubeCongestionWindowScale) * offset * offset * offset * kSegmentSize) >>
                   kCubeScale;
  __int128 target = elapsed > int64_t(timeToOriginPoint_) ? originPointCongestionWindow_ + delta
                                                           : originPointCongestionWindow_ - delta;
  // The curve may gain at most half the bytes just acknowledged, 640 for a 1,280-byte packet.
  // Capping before the narrowing to Bytes keeps a huge target from being truncated.
  target = std::min<__int128>(target, w + ackedBytesCount_ / 2);

  // Adds about Alpha() segments per window acknowledged: 1,280 bytes at a window of 70,000 add 12.
  estimatedTCPcongestionWindow_ +=
      Bytes(float(ackedBytesCount_) * Alpha() * float(kSegmentSize) / float(estimatedTCPcongestionWindow_));
  ackedBytesCount_ = 0;
  return std::max(Bytes(target), estimatedTCPcongestionWindow_);
}

// ---- HybridSlowStart ----

void HybridSlowStart::StartReceiveRound(PacketNumber lastSent) {
  endPacketNumber_ = lastSent;
  currentMinRTT_ = 0;
  rttSampleCount_ = 0;
  started_ = true;
}

bool HybridSlowStart::ShouldExitSlowStart(int64_t latestRtt, int64_t minRtt, Bytes congestionWindowPackets) {
  constexpr uint32_t kMinSamples = 8;
  constexpr int64_t kDelayFactorExp = 3;  // the threshold is 1/8 of the minimum RTT
  constexpr int64_t kDelayMinThreshold = 4000;
  constexpr int64_t kDelayMaxThreshold = 16000;
  constexpr Bytes kLowWindow = 16;
  // EndRound only clears the flag; the next round opens here, bounded by the last packet sent by
  // now.
  if (!started_) StartReceiveRound(lastSentPacketNumber_);
  if (hystartFound_) return true;
  ++rttSampleCount_;
  if (rttSampleCount_ <= kMinSamples && (currentMinRTT_ == 0 || currentMinRTT_ > latestRtt)) {
    currentMinRTT_ = latestRtt;
  }
  // The round is judged once, on the minimum of its first eight samples. With a 40 ms minimum RTT
  // the threshold is 5 ms, so that minimum must exceed 45 ms.
  if (rttSampleCount_ == kMinSamples) {
    int64_t thresholdUs = std::clamp<int64_t>((minRtt / kMicrosecond) >> kDelayFactorExp, kDelayMinThreshold,
                                              kDelayMaxThreshold);
    if (currentMinRTT_ > minRtt + thresholdUs * kMicrosecond) hystartFound_ = true;
  }
  return congestionWindowPackets >= kLowWindow && hystartFound_;
}

// ---- CubicSender ----

CubicSender::CubicSender(Bytes initialMaxDatagramSize, bool reno, Bytes initialCongestionWindowPackets)
    : pacer_(Pacer::kUnlimitedRate),
      reno_(reno),
      congestionWindow_(initialCongestionWindowPackets * initialMaxDatagramSize),
      maxDatagramSize_(initialMaxDatagramSize) {}

Bandwidth CubicSender::BandwidthEstimate() const {
  if (!rttStats_) return kInfiniteBandwidth;
  int64_t srtt = Nanos(rttStats_->SmoothedRTT());
  if (srtt <= 0) return kInfiniteBandwidth;
  return MulDivU(uint64_t(congestionWindow_) * 8, uint64_t(kSecond), uint64_t(srtt));
}

// Converts bits to bytes per second and adds a quarter: 3,205,120 bit/s becomes 500,800 B/s. The
// infinite estimate is mapped first, since scaling it would yield an ordinary finite rate.
uint64_t CubicSender::adjustedBandwidth() const {
  Bandwidth bw = BandwidthEstimate();
  if (bw == kInfiniteBandwidth) return Pacer::kUnlimitedRate;
  return bw / 8 * 5 / 4;
}

runtime::TimePoint CubicSender::TimeUntilSend(platform::quic::ByteCount) {
  return FromNanos(pacer_.TimeUntilSend(adjustedBandwidth()));
}

bool CubicSender::HasPacingBudget(runtime::TimePoint now) {
  return pacer_.Budget(Nanos(now), adjustedBandwidth()) >= maxDatagramSize_;
}

bool CubicSender::CanSend(platform::quic::ByteCount bytesInFlight) {
  return Bytes(bytesInFlight) < congestionWindow_;
}

// Recovery lasts until a packet sent after the last cut is acknowledged.
bool CubicSender::InRecovery() const {
  return largestAckedPacketNumber_ != kInvalidPacketNumber && largestAckedPacketNumber_ <= largestSentAtLastCutback_;
}

void CubicSender::OnPacketSent(runtime::TimePoint sentTime, platform::quic::ByteCount, PacketNumber packetNumber,
                               platform::quic::ByteCount bytes, bool isRetransmittable) {
  pacer_.SentPacket(Nanos(sentTime), Bytes(bytes), adjustedBandwidth());
  // Other packets still use pacing budget, but must not move the number that marks the end of
  // recovery and of slow start rounds.
  if (!isRetransmittable) return;
  largestSentPacketNumber_ = packetNumber;
  hybridSlowStart_.OnPacketSent(packetNumber);
}

void CubicSender::MaybeExitSlowStart() {
  if (!InSlowStart() || !rttStats_) return;
  if (hybridSlowStart_.ShouldExitSlowStart(Nanos(rttStats_->LatestRTT()), Nanos(rttStats_->MinRTT()),
                                           congestionWindow_ / maxDatagramSize_)) {
    // Slow start means window below threshold, so making them equal ends it without shrinking the
    // window.
    slowStartThreshold_ = congestionWindow_;
  }
}

void CubicSender::OnPacketAcked(PacketNumber number, platform::quic::ByteCount ackedBytes,
                                platform::quic::ByteCount priorInFlight, runtime::TimePoint eventTime) {
  // Updated before the recovery test, so the acknowledgement that ends recovery can already grow
  // the window.
  largestAckedPacketNumber_ = std::max(number, largestAckedPacketNumber_);
  if (InRecovery()) return;
  maybeIncreaseCwnd(Bytes(ackedBytes), Bytes(priorInFlight), Nanos(eventTime));
  if (InSlowStart() && hybridSlowStart_.IsEndOfRound(number)) hybridSlowStart_.EndRound();
}

bool CubicSender::isCwndLimited(Bytes bytesInFlight) const {
  if (bytesInFlight >= congestionWindow_) return true;
  Bytes available = congestionWindow_ - bytesInFlight;
  // In slow start, using over half the window counts as limited; otherwise at most three datagrams
  // may be unused, so 67,000 of 70,000 bytes with 1,000-byte datagrams.
  bool slowStartLimited = InSlowStart() && bytesInFlight > congestionWindow_ / 2;
  return slowStartLimited || available <= 3 * maxDatagramSize_;
}

void CubicSender::maybeIncreaseCwnd(Bytes ackedBytes, Bytes priorInFlight, int64_t eventTime) {
  // An application-limited sender has not tested the window it has: growing
  // it further would be a guess, and the curve's clock restarts.
  if (!isCwndLimited(priorInFlight)) {
    cubic_.OnApplicationLimited();
    return;
  }
  if (congestionWindow_ >= maxCongestionWindow()) return;
  if (InSlowStart()) {
    // Growth is per acknowledged packet, whatever its size.
    congestionWindow_ += maxDatagramSize_;
    return;
  }
  if (reno_) {
    ++numAckedPackets_;
    // At 7,000 bytes and 1,000-byte datagrams, the seventh acknowledgement raises the window to
    // 8,000.
    if (numAckedPackets_ >= congestionWindow_ / maxDatagramSize_) {
      congestionWindow_ += maxDatagramSize_;
      numAckedPackets_ = 0;
    }
    return;
  }
  int64_t minRtt = rttStats_ ? Nanos(rttStats_->MinRTT()) : 0;
  congestionWindow_ =
      std::min(maxCongestionWindow(), cubic_.CongestionWindowAfterAck(ackedBytes, congestionWindow_, minRtt, eventTime));
}

void CubicSender::OnCongestionEvent(PacketNumber number, platform::quic::ByteCount, platform::quic::ByteCount) {
  // One reduction per window of data: losses of packets sent before the last
  // cut belong to the same congestion event.
  if (number <= largestSentAtLastCutback_) return;
  if (reno_) {
    congestionWindow_ = Bytes(double(congestionWindow_) * 0.7);
  } else {
    congestionWindow_ = cubic_.CongestionWindowAfterPacketLoss(congestionWindow_);
  }
  congestionWindow_ = std::max(congestionWindow_, minCongestionWindow());
  slowStartThreshold_ = congestionWindow_;
  // If packet 5 was the last sent when packet 3 is lost, a later loss of 5 is ignored, while a
  // loss of 6 cuts again.
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  numAckedPackets_ = 0;
}

void CubicSender::SetMaxDatagramSize(platform::quic::ByteCount size) {
  Bytes s = Bytes(size);
  if (s < maxDatagramSize_) {
    // A shrinking datagram size is the transport's bug; keep the old size
    // and let the transport close the connection with this error.
    if (!failure_) failure_ = DecreasedDatagramSizeError(maxDatagramSize_, s);
    return;
  }
  // Must precede the size update, because the floor is computed from the old size: 2,560 bytes at
  // 1,280 becomes 2,800 at 1,400. Larger windows keep their bytes.
  if (congestionWindow_ == minCongestionWindow()) congestionWindow_ = kMinCongestionWindowPackets * s;
  maxDatagramSize_ = s;
  pacer_.SetMaxDatagramSize(s);
}

}  // namespace zantor::transport::tuic::congestion
