/*
 * Merges received packet numbers into descending ranges and decides when to acknowledge them.
 * OnPacket updates both the ranges and the ACK deadline; AckDue checks that deadline, and TakeAck
 * copies the ranges out and clears the pending state. Ranges are repeated in later ACKs until
 * OnAckAcknowledged trims them or the cap drops the oldest. Both removals raise ignoreBelow_, so
 * forgotten numbers still count as duplicates.
 */
#include "platform/quic/ack_tracker.h"

#include <algorithm>

namespace zantor::platform::quic {

bool ReceivedPacketTracker::IsDuplicate(PacketNumber pn) const {
  if (pn < ignoreBelow_) return true;
  for (const auto& r : ranges_) {
    // Ranges descend, so a number above this one lies in a gap and no later range can hold it.
    if (pn > r.largest) return false;
    if (pn >= r.smallest) return true;
  }
  return false;
}

void ReceivedPacketTracker::OnPacket(PacketNumber pn, bool ackEliciting, runtime::TimePoint now,
                                     runtime::Duration maxAckDelay) {
  if (IsDuplicate(pn)) return;
  bool outOfOrder = !ranges_.empty() && pn != ranges_.front().largest + 1;
  bool newLargest = ranges_.empty() || pn > ranges_.front().largest;
  // Insert, merging with neighbours.
  auto it = ranges_.begin();
  while (it != ranges_.end() && it->smallest > pn + 1) ++it;
  // With 7-9 and 3-5 held, 6 first extends the upper range to 6-9, then joins the lower one into
  // 3-9.
  if (it != ranges_.end() && it->smallest == pn + 1) {
    it->smallest = pn;
    auto next = it + 1;
    if (next != ranges_.end() && next->largest + 1 == pn) {
      it->smallest = next->smallest;
      ranges_.erase(next);
    }
  } else if (it != ranges_.end() && it->largest + 1 == pn) {
    it->largest = pn;
  } else {
    ranges_.insert(it, AckRange{pn, pn});
  }
  if (ranges_.size() > kMaxAckRanges) {
    ignoreBelow_ = std::max(ignoreBelow_, ranges_.back().largest + 1);
    ranges_.pop_back();
  }
  if (newLargest) largestReceivedTime_ = now;
  if (!ackEliciting) return;
  pendingAck_ = true;
  elicitingSinceAck_++;
  // Acknowledge at once in the handshake spaces, on every second
  // ack-eliciting packet, and on reordering; otherwise within max_ack_delay.
  if (immediate_ || elicitingSinceAck_ >= 2 || outOfOrder) {
    ackDeadline_ = now;
  } else if (ackDeadline_ == runtime::kNoDeadline) {
    // The first waiting packet starts the timer; a later one must not push the deadline back.
    ackDeadline_ = now + maxAckDelay;
  }
}

bool ReceivedPacketTracker::AckDue(runtime::TimePoint now) const {
  return pendingAck_ && now >= ackDeadline_;
}

uint64_t ReceivedPacketTracker::AckDelay(runtime::TimePoint now, uint64_t ackDelayExponent) const {
  if (now <= largestReceivedTime_ || largestReceivedTime_ == runtime::TimePoint{}) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - largestReceivedTime_).count();
  // With exponent 3, 800 microseconds become 100. The cap keeps the shift below 64 bits, where it
  // would be undefined.
  return uint64_t(us) >> std::min<uint64_t>(ackDelayExponent, 20);
}

void ReceivedPacketTracker::OnAckSent() {
  pendingAck_ = false;
  elicitingSinceAck_ = 0;
  ackDeadline_ = runtime::kNoDeadline;
}

std::vector<AckRange> ReceivedPacketTracker::TakeAck(runtime::TimePoint now, uint64_t ackDelayExponent,
                                                     uint64_t& ackDelay) {
  ackDelay = AckDelay(now, ackDelayExponent);
  OnAckSent();
  return ranges_;
}

void ReceivedPacketTracker::OnAckAcknowledged(PacketNumber largest) {
  // Keep the range holding largest (the peer may still reorder around it)
  // and drop the ones wholly below it.
  while (ranges_.size() > 1 && ranges_.back().largest < largest) {
    ignoreBelow_ = std::max(ignoreBelow_, ranges_.back().largest + 1);
    ranges_.pop_back();
  }
}

}  // namespace zantor::platform::quic
