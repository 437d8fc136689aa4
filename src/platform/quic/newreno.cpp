/*
 * Sets how many bytes may be in flight and when the next datagram may leave. Sending spends the
 * pacer's budget, acknowledgements grow the window and a loss halves it; each of these paths that
 * changes the window then recomputes the pacing rate from it. The packet number stored at a cut
 * separates old packets from new ones: acknowledgements and losses up to that number leave the
 * window alone.
 */
#include "platform/quic/newreno.h"

#include <algorithm>
#include <cmath>

namespace zantor::platform::quic {

namespace {

// 1200-byte datagrams give 12000, 1500-byte ones 14720 and 9000-byte ones 18000, since two
// datagrams must fit.
ByteCount InitialWindow(ByteCount mds) {
  return std::min<ByteCount>(10 * mds, std::max<ByteCount>(14720, 2 * mds));
}

}  // namespace

Pacer::Pacer(ByteCount maxDatagramSize) : maxDatagramSize_(maxDatagramSize), budgetAtLastSent_(MaxBurst()) {}

void Pacer::SetMaxDatagramSize(ByteCount s) {
  maxDatagramSize_ = s;
  // A smaller size trims saved budget to the new burst; a larger one adds none.
  budgetAtLastSent_ = std::min(budgetAtLastSent_, MaxBurst());
}

ByteCount Pacer::Budget(runtime::TimePoint now) const {
  if (rate_ <= 0 || lastSent_ == runtime::TimePoint{}) return MaxBurst();
  if (now <= lastSent_) return budgetAtLastSent_;
  double elapsed = std::chrono::duration<double>(now - lastSent_).count();
  double refill = elapsed * rate_;
  // Compared as doubles first, so a long idle time cannot overflow the conversion to ByteCount.
  if (refill >= double(MaxBurst())) return MaxBurst();
  return std::min(MaxBurst(), budgetAtLastSent_ + ByteCount(refill));
}

void Pacer::OnPacketSent(runtime::TimePoint t, ByteCount bytes) {
  // Must run before lastSent_ moves, as the refill is counted from the previous send.
  ByteCount b = Budget(t);
  budgetAtLastSent_ = b > bytes ? b - bytes : 0;
  lastSent_ = t;
}

// With 200 bytes of budget, 1200-byte datagrams and 1,000,000 bytes per second, the missing 1000
// bytes take 1 ms.
runtime::TimePoint Pacer::TimeUntilSend() const {
  if (rate_ <= 0 || budgetAtLastSent_ >= maxDatagramSize_) return {};
  double seconds = double(maxDatagramSize_ - budgetAtLastSent_) / rate_;
  auto wait = std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds));
  // Never ask for a wake-up finer than the timer can keep.
  return lastSent_ + std::max(wait, kTimerGranularity);
}

NewReno::NewReno(ByteCount initialWindow, ByteCount maxWindow)
    : cwnd_(initialWindow ? initialWindow : InitialWindow(kInitialMaxDatagramSize)),
      maxWindow_(maxWindow),
      fixedInitial_(initialWindow != 0),
      pacer_(kInitialMaxDatagramSize) {
  Cap();
  UpdatePacingRate();
}

void NewReno::UpdatePacingRate() {
  runtime::Duration srtt = rtt_ ? rtt_->SmoothedRTT() : runtime::Duration::zero();
  // Before the first RTT sample this also keeps the division below from hitting zero. A 12000-byte
  // window over 100 ms gives 150,000 bytes per second.
  if (srtt <= runtime::Duration::zero()) srtt = kDefaultInitialRTT;
  double seconds = std::chrono::duration<double>(srtt).count();
  pacer_.SetRate(1.25 * double(cwnd_) / seconds);
}

runtime::TimePoint NewReno::TimeUntilSend(ByteCount) { return pacer_.TimeUntilSend(); }

bool NewReno::HasPacingBudget(runtime::TimePoint now) { return pacer_.HasBudget(now); }

void NewReno::OnPacketSent(runtime::TimePoint sentTime, ByteCount, PacketNumber packetNumber, ByteCount bytes,
                           bool isRetransmittable) {
  // Recorded before the early return, so packets that skip pacing still count towards the mark a
  // cut sets.
  largestSent_ = std::max(largestSent_, packetNumber);
  if (!isRetransmittable) return;
  // The RTT estimate moves with every ACK; the rate follows it here.
  UpdatePacingRate();
  pacer_.OnPacketSent(sentTime, bytes);
}

// After a cut at packet 40, acknowledging 40 keeps recovery going and 41 ends it.
bool NewReno::InRecovery() const {
  return largestSentAtCutback_ != kInvalidPacketNumber &&
         (largestAcked_ == kInvalidPacketNumber || largestAcked_ <= largestSentAtCutback_);
}

void NewReno::OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight, runtime::TimePoint) {
  largestAcked_ = std::max(largestAcked_, number);
  // Packets sent before the last cut do not grow the window again.
  if (largestSentAtCutback_ != kInvalidPacketNumber && number <= largestSentAtCutback_) return;
  // An application that does not fill the window has not probed it: do
  // not grow past what was used.
  bool limited = priorInFlight >= cwnd_ || (InSlowStart() && priorInFlight > cwnd_ / 2);
  if (!limited) return;
  if (InSlowStart()) {
    cwnd_ += ackedBytes;
  } else {
    bytesAckedInAvoidance_ += ackedBytes;
    if (bytesAckedInAvoidance_ >= cwnd_) {
      // The remainder carries over, so growth is one datagram per window of acknowledged bytes.
      bytesAckedInAvoidance_ -= cwnd_;
      cwnd_ += maxDatagramSize_;
    }
  }
  Cap();
  UpdatePacingRate();
}

void NewReno::OnCongestionEvent(PacketNumber number, ByteCount, ByteCount) {
  // One cut per round trip: a loss of a packet sent before the last cut
  // belongs to the same event.
  if (largestSentAtCutback_ != kInvalidPacketNumber && number <= largestSentAtCutback_) return;
  largestSentAtCutback_ = largestSent_;
  cwnd_ = std::max(cwnd_ / 2, MinWindow());
  // Equal values make InSlowStart() false, so growth continues in congestion avoidance.
  ssthresh_ = cwnd_;
  bytesAckedInAvoidance_ = 0;
  UpdatePacingRate();
}

void NewReno::OnRetransmissionTimeout(bool packetsRetransmitted) {
  if (!packetsRetransmitted) return;
  // Without the mark, acknowledgements of older packets may grow the window again. ssthresh_ stays
  // and bounds the new slow start.
  largestSentAtCutback_ = kInvalidPacketNumber;
  cwnd_ = MinWindow();
  bytesAckedInAvoidance_ = 0;
  UpdatePacingRate();
}

void NewReno::SetMaxDatagramSize(ByteCount size) {
  if (size == 0) return;
  // Tested against the old size, before it is overwritten; a window that has moved is not reset.
  bool atInitial = !fixedInitial_ && cwnd_ == InitialWindow(maxDatagramSize_);
  maxDatagramSize_ = size;
  if (atInitial) cwnd_ = InitialWindow(size);
  cwnd_ = std::max(cwnd_, MinWindow());
  // Runs after the minimum is applied, so a configured ceiling wins over it.
  Cap();
  pacer_.SetMaxDatagramSize(size);
  UpdatePacingRate();
}

}  // namespace zantor::platform::quic
