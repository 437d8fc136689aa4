// What this endpoint has received in one packet number space, and when to
// acknowledge it (RFC 9000 section 13.2). The ranges kept are capped: past
// the cap the oldest are forgotten and anything below them is treated as a
// duplicate, so a peer that skips packet numbers cannot grow the state.
#pragma once

#include <vector>

#include "platform/quic/frame.h"
#include "runtime/clock.h"

namespace zantor::platform::quic {

inline constexpr size_t kMaxAckRanges = 64;

class ReceivedPacketTracker {
 public:
  explicit ReceivedPacketTracker(bool immediate = false) : immediate_(immediate) {}

  // The packet's number was taken before; a true result means "drop it".
  bool IsDuplicate(PacketNumber pn) const;
  // Records a packet that was decrypted and processed.
  void OnPacket(PacketNumber pn, bool ackEliciting, runtime::TimePoint now, runtime::Duration maxAckDelay);

  // An ACK frame is due now (or was due earlier).
  bool AckDue(runtime::TimePoint now) const;
  // When the delayed ACK falls due; kNoDeadline when nothing is waiting.
  runtime::TimePoint AckDeadline() const { return ackDeadline_; }
  // Whether anything is waiting to be acknowledged at all.
  bool HasUnacked() const { return pendingAck_; }
  // Ack-eliciting packets received since the last ACK went out.
  int ElicitingSinceAck() const { return elicitingSinceAck_; }
  // The ranges to send and the ack delay (microseconds >> exponent), and
  // marks the acknowledgement as sent.
  std::vector<AckRange> TakeAck(runtime::TimePoint now, uint64_t ackDelayExponent, uint64_t& ackDelay);
  // The ack delay an ACK sent now carries.
  uint64_t AckDelay(runtime::TimePoint now, uint64_t ackDelayExponent) const;
  // An ACK of Ranges() went out.
  void OnAckSent();
  // The peer acknowledged an ACK that covered up to largest: ranges at or
  // below it need not be repeated.
  void OnAckAcknowledged(PacketNumber largest);
  PacketNumber Largest() const { return ranges_.empty() ? kInvalidPacketNumber : ranges_.front().largest; }
  const std::vector<AckRange>& Ranges() const { return ranges_; }

 private:
  std::vector<AckRange> ranges_;  // largest first, disjoint, not adjacent
  PacketNumber ignoreBelow_ = 0;
  bool immediate_;  // Initial and Handshake spaces: no delay
  bool pendingAck_ = false;
  int elicitingSinceAck_ = 0;
  runtime::TimePoint largestReceivedTime_{};
  runtime::TimePoint ackDeadline_ = runtime::kNoDeadline;
};

}  // namespace zantor::platform::quic
