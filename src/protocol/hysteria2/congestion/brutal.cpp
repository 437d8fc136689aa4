/*
 * Works out how much a fixed-rate sender may send and when. Each congestion event goes through
 * AckRateSlots::Observe, and the resulting rate is stored in ackRate_, which divides both the
 * window and Bandwidth(). The pacer reads Bandwidth() through a callback at each calculation, so a
 * new rate changes pacing without a call to the pacer. Sent packets draw down the pacer's budget,
 * from which the next send time follows. Nothing here locks, so calls must not overlap.
 */
#include "protocol/hysteria2/congestion/brutal.h"

#include <fmt/format.h>

#include <limits>

namespace zantor::protocol::hysteria2::congestion {

namespace {

constexpr ByteCount kMaxByteCount = (ByteCount(1) << 62) - 1;

int64_t nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

ByteCount BrutalPacer::maxBurstSize() const {
  ByteCount bw = getBandwidth_();
  // The bytes of one burst time at the current rate, at least ten datagrams.
  return std::max<ByteCount>(ByteCount(__uint128_t(bw) * uint64_t(burstNanos_) / 1000000000), 10 * maxDatagramSize_);
}

ByteCount BrutalPacer::Budget(TimePoint now) const {
  ByteCount burst = maxBurstSize();
  // Nothing sent yet: a full burst, since time counted from the clock's epoch would mean nothing.
  if (lastSentTime_ == TimePoint{}) return burst;
  // A time before the last send counts as no time; a negative value would turn into a huge
  // unsigned one below.
  int64_t elapsed = std::max<int64_t>(0, nanos(now) - nanos(lastSentTime_));
  __uint128_t budget = __uint128_t(budgetAtLastSent_) + __uint128_t(getBandwidth_()) * uint64_t(elapsed) / 1000000000;
  if (budget > kMaxByteCount) budget = kMaxByteCount;
  return std::min<ByteCount>(ByteCount(budget), burst);
}

void BrutalPacer::SentPacket(TimePoint sendTime, ByteCount size) {
  // Taken before lastSentTime_ moves, because Budget measures the refill from it.
  ByteCount budget = Budget(sendTime);
  // Overspending stops at zero and is not carried on as debt: 20,000 bytes sent on a budget of
  // 12,520 leave 0.
  budgetAtLastSent_ = size > budget ? 0 : budget - size;
  lastSentTime_ = sendTime;
}

TimePoint BrutalPacer::TimeUntilSend() const {
  // The zero time means that a packet may leave now.
  if (budgetAtLastSent_ >= maxDatagramSize_) return TimePoint{};
  ByteCount bw = std::max<ByteCount>(getBandwidth_(), 1);
  __uint128_t need = __uint128_t(maxDatagramSize_ - budgetAtLastSent_) * 1000000000;
  // Rounded up, so the budget is not still a fraction short of a datagram at the returned time.
  int64_t delay = int64_t((need + bw - 1) / bw);
  delay = std::max<int64_t>(delay, 1000000);
  return lastSentTime_ + std::chrono::nanoseconds(delay);
}

// The pacer's callback captures this, so the sender must stay at its address: a copy's pacer would
// go on reading the first object's rate. A bps above the int64_t range is capped, not turned
// negative.
BrutalSender::BrutalSender(uint64_t bps, bool debug, std::function<void(const std::string&)> logger)
    : bps_(int64_t(std::min<uint64_t>(bps, uint64_t(std::numeric_limits<int64_t>::max())))),
      pacer_([this] { return Bandwidth(); }),
      debug_(debug),
      logger_(std::move(logger)) {}

ByteCount BrutalSender::GetCongestionWindow() const {
  runtime::Duration rtt = rttStats_ ? rttStats_->SmoothedRTT() : runtime::Duration{};
  if (rtt <= runtime::Duration{}) return kMinCongestionWindow;
  double seconds = double(std::chrono::duration_cast<std::chrono::nanoseconds>(rtt).count()) / 1e9;
  double w = 2.0 * double(bps_) * seconds / ackRate_;
  // Compared as a double first, because converting one that is out of the integer's range is
  // undefined.
  ByteCount cwnd = w >= double(kMaxByteCount) ? kMaxByteCount : ByteCount(w);
  return std::max(cwnd, maxDatagramSize_);
}

// The sender and its pacer each keep the size, and HasPacingBudget compares one's budget with the
// other's size, so both must change together.
void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
  if (debug_ && logger_) logger_(fmt::format("[brutal] SetMaxDatagramSize: {}", size));
}

AckRateSlots::Rate AckRateSlots::Observe(TimePoint eventTime, size_t acked, size_t lost) {
  int64_t s = nanos(eventTime) / 1000000000;
  // The second modulo keeps the index in range for times before the epoch: second -1 gives slot 4.
  auto& slot = slots_[size_t(((s % kSlots) + kSlots) % kSlots)];
  if (slot.timestamp == s) {
    slot.ackCount += acked;
    slot.lossCount += lost;
  } else {
    slot = {s, acked, lost};
  }
  Rate r;
  for (const auto& x : slots_) {
    // Second s - 5 would pass this test, but it shares the slot of s, which was just overwritten,
    // so with a forward-moving clock five seconds count.
    if (x.timestamp < s - kSlots) continue;
    r.ack += x.ackCount;
    r.loss += x.lossCount;
  }
  uint64_t total = r.ack + r.loss;
  // Returns the default rate of 1.0 along with the counts, and also keeps the division below away
  // from zero.
  if (total < uint64_t(kMinSampleCount)) return r;
  r.rate = double(r.ack) / double(total);
  if (r.rate < kMinAckRate) {
    r.rate = kMinAckRate;
    r.clamped = true;
  }
  return r;
}

void BrutalSender::OnCongestionEventEx(ByteCount, TimePoint eventTime,
                                       std::span<const platform::quic::AckedPacketInfo> acked,
                                       std::span<const platform::quic::LostPacketInfo> lost) {
  // Counts packets, not bytes. The rate is updated before the debug check, so logging has no
  // effect on sending.
  auto r = pktInfoSlots_.Observe(eventTime, acked.size(), lost.size());
  ackRate_ = r.rate;
  int64_t second = nanos(eventTime) / 1000000000;
  if (!debug_ || !logger_ || second - lastAckPrintTimestamp_ < 2) return;
  lastAckPrintTimestamp_ = second;
  int64_t rttMs =
      rttStats_ ? std::chrono::duration_cast<std::chrono::milliseconds>(rttStats_->SmoothedRTT()).count() : 0;
  uint64_t total = r.ack + r.loss;
  if (total < uint64_t(kMinSampleCount))
    logger_(fmt::format("[brutal] Not enough samples (total={}, ack={}, loss={}, rtt={})", total, r.ack, r.loss, rttMs));
  else if (r.clamped)
    logger_(fmt::format("[brutal] ACK rate too low: {:.2f}, clamped to {:.2f} (total={}, ack={}, loss={}, rtt={})",
                        double(r.ack) / double(total), kMinAckRate, total, r.ack, r.loss, rttMs));
  else
    logger_(fmt::format("[brutal] ACK rate: {:.2f} (total={}, ack={}, loss={}, rtt={})", r.rate, total, r.ack, r.loss,
                        rttMs));
}

}  // namespace zantor::protocol::hysteria2::congestion
