// Loss detection and the congestion-control calls around it (RFC 9002):
// the sent packets of each packet number space, ACK processing with RTT
// samples, packet- and time-threshold loss, the probe timeout, and
// persistent congestion. The connection's owner task drives it; the frames
// a lost packet carried go back to the connection through the packets this
// returns.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "platform/quic/congestion.h"
#include "platform/quic/frame.h"
#include "platform/quic/rtt_stats.h"
#include "runtime/result.h"

namespace zantor::platform::quic {

enum class Space : uint8_t { Initial = 0, Handshake = 1, Application = 2 };

inline constexpr PacketNumber kPacketThreshold = 3;
inline constexpr int kPersistentCongestionThreshold = 3;
inline constexpr size_t kMaxAckOnlyTracked = 256;

struct SentPacket {
  PacketNumber pn = kInvalidPacketNumber;
  runtime::TimePoint timeSent{};
  ByteCount size = 0;
  bool ackEliciting = false;
  bool inFlight = false;
  // The largest packet acknowledged by an ACK frame this packet carried, so
  // that the receive side can forget what the peer knows it has.
  PacketNumber largestAckedInAck = kInvalidPacketNumber;
  // What the connection needs to resend the packet's frames; opaque here.
  std::shared_ptr<void> frames;
};

class LossDetection {
 public:
  // cc and rtt stay owned by the connection.
  LossDetection(SendAlgorithm* cc, RTTStatsImpl* rtt) : cc_(cc), rtt_(rtt) {}

  void SetCongestionController(SendAlgorithm* cc) { cc_ = cc; }
  // The peer's ack_delay_exponent.
  void SetAckDelayExponent(uint64_t e) { ackDelayExponent_ = e; }
  // Once the handshake is confirmed, application-space ACK delays count and
  // its probe timer runs.
  void SetHandshakeConfirmed() { handshakeConfirmed_ = true; }
  // Whether the server has validated our address (any Handshake packet
  // from it): until then the client keeps a probe timer armed even with
  // nothing in flight, so a lost server flight cannot deadlock.
  void SetPeerCompletedAddressValidation() { peerValidated_ = true; }

  void OnPacketSent(Space s, SentPacket p);

  struct AckResult {
    std::vector<SentPacket> acked;
    std::vector<SentPacket> lost;
    // The largest packet number that an acknowledged packet's own ACK frame
    // covered (kInvalidPacketNumber: none).
    PacketNumber largestAckedInAck = kInvalidPacketNumber;
  };
  // Processes one ACK frame of space s. An ACK of a packet not sent is a
  // PROTOCOL_VIOLATION; a controller failure is returned as its error.
  runtime::Result<AckResult> OnAck(Space s, const Frame& ack, runtime::TimePoint now);

  // When the loss or probe timer fires (kNoDeadline: none).
  runtime::TimePoint Deadline() const;
  struct TimeoutResult {
    std::vector<SentPacket> lost;  // declared lost by the time threshold
    int probes = 0;                // ack-eliciting packets to send now
    Space probeSpace = Space::Initial;
  };
  runtime::Result<TimeoutResult> OnTimeout(runtime::TimePoint now);

  // Discards a space's state when its keys go (RFC 9002 section 6.4); its
  // packets leave bytes in flight and are returned for the record.
  void DropSpace(Space s);
  // Takes every packet of the space out of flight without a verdict and
  // without telling the controller (0-RTT packets of a rejected attempt:
  // their frames go again under 1-RTT keys).
  std::vector<SentPacket> TakeAll(Space s);

  ByteCount BytesInFlight() const { return bytesInFlight_; }
  int PtoCount() const { return ptoCount_; }
  PacketNumber LargestAcked(Space s) const { return spaces_[size_t(s)].largestAcked; }
  size_t Outstanding(Space s) const { return spaces_[size_t(s)].sent.size(); }

 private:
  struct SpaceState {
    std::map<PacketNumber, SentPacket> sent;
    PacketNumber largestAcked = kInvalidPacketNumber;
    PacketNumber largestSent = kInvalidPacketNumber;
    runtime::TimePoint lossTime = runtime::kNoDeadline;
    runtime::TimePoint lastAckElicitingSent{};
    bool dropped = false;
    // Packets that carried only ACK frames (and padding): nothing to resend,
    // only what their ACK covered. A window of the latest is kept, so a peer
    // that never acknowledges them cannot grow it.
    std::deque<std::pair<PacketNumber, PacketNumber>> ackOnly;
  };

  runtime::Duration LossDelay() const;
  std::vector<SentPacket> DetectLost(Space s, runtime::TimePoint now);
  runtime::TimePoint PtoDeadline(Space& which) const;
  bool InPersistentCongestion(const std::vector<SentPacket>& lost) const;
  runtime::Error Report(ByteCount priorInFlight, runtime::TimePoint now, const std::vector<SentPacket>& acked,
                        const std::vector<SentPacket>& lost);
  bool AckElicitingInFlight() const;

  SendAlgorithm* cc_;
  RTTStatsImpl* rtt_;
  std::array<SpaceState, 3> spaces_;
  ByteCount bytesInFlight_ = 0;
  int ptoCount_ = 0;
  uint64_t ackDelayExponent_ = 3;
  bool handshakeConfirmed_ = false;
  bool peerValidated_ = false;
  runtime::TimePoint firstRttSampleTime_{};
};

}  // namespace zantor::platform::quic
