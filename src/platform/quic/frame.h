// QUIC frames (RFC 9000 section 19, RFC 9221 DATAGRAM). Parsing hands out
// views into the decrypted payload and checks every length and value range
// against what is there, so a frame never claims more bytes than the packet
// holds; the only allocation is an ACK frame's ranges, bounded by the
// packet's own size.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/quic/congestion.h"
#include "platform/quic/packet.h"
#include "platform/quic/wire.h"
#include "runtime/result.h"

namespace zantor::platform::quic {

enum class FrameType : uint64_t {
  Padding = 0x00,
  Ping = 0x01,
  Ack = 0x02,
  AckEcn = 0x03,
  ResetStream = 0x04,
  StopSending = 0x05,
  Crypto = 0x06,
  NewToken = 0x07,
  Stream = 0x08,  // 0x08..0x0f: OFF, LEN and FIN bits
  MaxData = 0x10,
  MaxStreamData = 0x11,
  MaxStreamsBidi = 0x12,
  MaxStreamsUni = 0x13,
  DataBlocked = 0x14,
  StreamDataBlocked = 0x15,
  StreamsBlockedBidi = 0x16,
  StreamsBlockedUni = 0x17,
  NewConnectionId = 0x18,
  RetireConnectionId = 0x19,
  PathChallenge = 0x1a,
  PathResponse = 0x1b,
  ConnectionCloseTransport = 0x1c,
  ConnectionCloseApplication = 0x1d,
  HandshakeDone = 0x1e,
  Datagram = 0x30,
  DatagramWithLength = 0x31,
};

// The largest stream offset plus length (2^62 - 1).
inline constexpr uint64_t kMaxStreamOffset = kMaxVarint;
// The largest stream count a MAX_STREAMS or STREAMS_BLOCKED frame may name.
inline constexpr uint64_t kMaxStreamCount = uint64_t{1} << 60;

// One acknowledged range, both ends included.
struct AckRange {
  PacketNumber smallest = 0;
  PacketNumber largest = 0;
  friend bool operator==(const AckRange&, const AckRange&) = default;
};

struct Frame {
  FrameType type = FrameType::Padding;
  uint64_t rawType = 0;  // the type as sent (e.g. 0x0b for a STREAM frame)

  // ACK: ranges from the largest down; ackDelay in the peer's encoded units
  // (scaled by its ack_delay_exponent by the caller); ECN counts for 0x03.
  std::vector<AckRange> ackRanges;
  uint64_t ackDelay = 0;
  uint64_t ect0 = 0, ect1 = 0, ecnCe = 0;

  uint64_t streamId = 0;
  uint64_t offset = 0;      // STREAM, CRYPTO
  bool fin = false;         // STREAM
  ByteView data;            // STREAM, CRYPTO, NEW_TOKEN, DATAGRAM; close reason
  uint64_t errorCode = 0;   // RESET_STREAM, STOP_SENDING, CONNECTION_CLOSE
  uint64_t finalSize = 0;   // RESET_STREAM
  uint64_t maximum = 0;     // MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS, *_BLOCKED limits
  uint64_t frameType = 0;   // CONNECTION_CLOSE (transport): the offending frame
  uint64_t sequence = 0;    // NEW_CONNECTION_ID, RETIRE_CONNECTION_ID
  uint64_t retirePriorTo = 0;
  ByteView connectionId;
  ByteView resetToken;      // 16 bytes
  ByteView pathData;        // 8 bytes

  // Whether the frame elicits an acknowledgement (RFC 9002 section 2).
  bool AckEliciting() const {
    return type != FrameType::Padding && type != FrameType::Ack && type != FrameType::AckEcn &&
           type != FrameType::ConnectionCloseTransport && type != FrameType::ConnectionCloseApplication;
  }
};

// Parses the frame at r's position. A frame not allowed in packets of the
// given type (RFC 9000 table 3) is a PROTOCOL_VIOLATION; a frame cut short
// or with an out-of-range value is a FRAME_ENCODING_ERROR (or the specific
// code RFC 9000 names). A run of PADDING bytes is one frame.
runtime::Result<Frame> ParseFrame(Reader& r, PacketType packetType);

// Frame writers; each appends one frame.
void AppendPadding(Bytes& out, size_t n);
void AppendPing(Bytes& out);
// ranges from the largest down, disjoint and not adjacent.
bool AppendAck(Bytes& out, std::span<const AckRange> ranges, uint64_t ackDelay);
void AppendCrypto(Bytes& out, uint64_t offset, ByteView data);
// A CRYPTO frame's header for len bytes that the caller appends.
void AppendCryptoHeader(Bytes& out, uint64_t offset, size_t len);
// A STREAM frame with an explicit length (lenField) or running to the end of
// the packet.
void AppendStream(Bytes& out, uint64_t streamId, uint64_t offset, ByteView data, bool fin, bool lenField = true);
// A STREAM frame's header (with a length) for len bytes that the caller
// appends.
void AppendStreamHeader(Bytes& out, uint64_t streamId, uint64_t offset, size_t len, bool fin);
// The bytes a STREAM frame header takes.
size_t StreamFrameHeaderLen(uint64_t streamId, uint64_t offset, size_t dataLen, bool lenField = true);
void AppendResetStream(Bytes& out, uint64_t streamId, uint64_t errorCode, uint64_t finalSize);
void AppendStopSending(Bytes& out, uint64_t streamId, uint64_t errorCode);
void AppendMaxData(Bytes& out, uint64_t max);
void AppendMaxStreamData(Bytes& out, uint64_t streamId, uint64_t max);
void AppendMaxStreams(Bytes& out, bool bidi, uint64_t max);
void AppendDataBlocked(Bytes& out, uint64_t limit);
void AppendStreamDataBlocked(Bytes& out, uint64_t streamId, uint64_t limit);
void AppendStreamsBlocked(Bytes& out, bool bidi, uint64_t limit);
void AppendNewConnectionId(Bytes& out, uint64_t seq, uint64_t retirePriorTo, ByteView cid, ByteView resetToken);
void AppendRetireConnectionId(Bytes& out, uint64_t seq);
void AppendPathResponse(Bytes& out, ByteView data8);
void AppendPathChallenge(Bytes& out, ByteView data8);
void AppendConnectionClose(Bytes& out, bool application, uint64_t errorCode, uint64_t frameType,
                           std::string_view reason);
void AppendDatagram(Bytes& out, ByteView data, bool lenField = true);

}  // namespace zantor::platform::quic
