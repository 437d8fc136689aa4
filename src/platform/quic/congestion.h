// The congestion-control hook of our QUIC transport. The transport owns one
// send algorithm per connection and calls it from the connection's owner
// task only; the engine can swap it for one of its own controllers
// (SetCongestionControl, under the connection's congestion lock). Both sides
// of the hook are plain classes fed with events and times, so a controller is
// testable with a scripted trace and a test clock, without any socket.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "runtime/clock.h"
#include "runtime/error.h"

namespace zantor::platform::quic {

using ByteCount = uint64_t;
using PacketNumber = int64_t;
inline constexpr PacketNumber kInvalidPacketNumber = -1;

// The connection's round-trip statistics (RFC 9002 section 5), read by the
// controller, written by the transport's loss detection.
class RTTStats {
 public:
  virtual ~RTTStats() = default;
  virtual runtime::Duration LatestRTT() const = 0;
  virtual runtime::Duration MaxAckDelay() const = 0;
  virtual runtime::Duration MeanDeviation() const = 0;
  virtual runtime::Duration MinRTT() const = 0;
  virtual runtime::Duration PTO(bool includeMaxAckDelay) const = 0;
  virtual runtime::Duration SmoothedRTT() const = 0;
  virtual void SetInitialRTT(runtime::Duration t) = 0;
  virtual void SetMaxAckDelay(runtime::Duration t) = 0;
  virtual void UpdateRTT(runtime::Duration sendDelta, runtime::Duration ackDelay, runtime::TimePoint now) = 0;
};

// One acknowledged packet of a batched congestion event. The received time is
// zero (a default TimePoint) when the transport does not know it.
struct AckedPacketInfo {
  PacketNumber packetNumber = kInvalidPacketNumber;
  ByteCount bytesAcked = 0;
  runtime::TimePoint receivedTime{};
};

// One lost packet of a batched congestion event.
struct LostPacketInfo {
  PacketNumber packetNumber = kInvalidPacketNumber;
  ByteCount bytesLost = 0;
};

// The send algorithm. The transport calls, per packet sent, OnPacketSent;
// per ACK frame: MaybeExitSlowStart after a new RTT sample, OnPacketAcked for
// each acknowledged in-flight packet, OnCongestionEvent for each lost packet
// (path-MTU probes excepted), then one OnCongestionEventEx with both lists if
// either is non-empty; a loss timer reports lost packets alone. Before a
// packet goes out it asks CanSend and HasPacingBudget (and TimeUntilSend for
// when to try again).
class SendAlgorithm {
 public:
  virtual ~SendAlgorithm() = default;

  virtual runtime::TimePoint TimeUntilSend(ByteCount bytesInFlight) = 0;
  virtual bool HasPacingBudget(runtime::TimePoint now) = 0;
  virtual void OnPacketSent(runtime::TimePoint sentTime, ByteCount bytesInFlight, PacketNumber packetNumber,
                            ByteCount bytes, bool isRetransmittable) = 0;
  virtual bool CanSend(ByteCount bytesInFlight) = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                             runtime::TimePoint eventTime) = 0;
  virtual void OnCongestionEvent(PacketNumber number, ByteCount lostBytes, ByteCount priorInFlight) = 0;
  // Batched form of one ACK's (or one loss timer's) events; controllers that
  // work per packet ignore it.
  virtual void OnCongestionEventEx(ByteCount /*priorInFlight*/, runtime::TimePoint /*eventTime*/,
                                   std::span<const AckedPacketInfo> /*acked*/,
                                   std::span<const LostPacketInfo> /*lost*/) {}
  virtual void OnRetransmissionTimeout(bool packetsRetransmitted) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // The statistics stay owned by the connection and outlive the controller.
  virtual void SetRTTStatsProvider(const RTTStats* provider) = 0;
  virtual bool InSlowStart() const = 0;
  virtual bool InRecovery() const = 0;
  virtual ByteCount GetCongestionWindow() const = 0;
  // A controller whose own invariants broke (a sample for an unknown packet,
  // a ring buffer misused) latches an error here instead of stopping the
  // process; the transport checks it after each event and closes the
  // connection with it, so the request still ends with an answer.
  virtual runtime::Error Failure() const { return {}; }
};

using SendAlgorithmPtr = std::unique_ptr<SendAlgorithm>;

}  // namespace zantor::platform::quic
