/*
 * Translates QUIC frames between wire bytes and Frame values. ParseFrame takes one frame from the
 * Reader in three steps: the type, a check that the type may appear in this kind of packet, then
 * the body. It leaves the Reader where the next frame starts, so a caller can walk a packet by
 * calling it again while bytes remain. The Append functions write the opposite way, adding to the
 * end of the caller's buffer, and must put their fields in the order ParseFrame reads them. No
 * state is kept between calls.
 */
#include "platform/quic/frame.h"

#include <fmt/format.h>

namespace zantor::platform::quic {

namespace {

// Malformed frames get FRAME_ENCODING_ERROR, with the raw type passed along beside the text so
// that the error also names the offending frame as a number.
runtime::Error Encoding(uint64_t type, const char* what) {
  return TransportError(TransportErrorCode::FrameEncodingError, fmt::format("frame {:#x}: {}", type, what), type);
}

// Initial and Handshake packets list what is allowed, while 0-RTT lists what is barred, so a newly
// added frame type is refused in the former and accepted in the latter unless it is named here.
// Packet types without a case carry no frames at all.
bool AllowedIn(FrameType t, PacketType pt) {
  switch (pt) {
    case PacketType::Initial:
    case PacketType::Handshake:
      return t == FrameType::Padding || t == FrameType::Ping || t == FrameType::Ack || t == FrameType::AckEcn ||
             t == FrameType::Crypto || t == FrameType::ConnectionCloseTransport;
    case PacketType::ZeroRTT:
      return t != FrameType::Ack && t != FrameType::AckEcn && t != FrameType::Crypto &&
             t != FrameType::HandshakeDone && t != FrameType::NewToken && t != FrameType::PathResponse &&
             t != FrameType::RetireConnectionId;
    case PacketType::OneRTT: return true;
    default: return false;
  }
}

// Ranges come out highest first with both ends inclusive. Largest 10 with first 2 gives {8,10}; a
// following gap 1 and len 3 gives a largest of 8 - 1 - 2 = 5 and a smallest of 2, so {2,5}, with
// packets 6 and 7 missing between them.
runtime::Error ParseAck(Reader& r, Frame& f) {
  uint64_t largest, delay, count, first;
  if (!r.ReadVarint(largest) || !r.ReadVarint(delay) || !r.ReadVarint(count) || !r.ReadVarint(first)) {
    return Encoding(f.rawType, "truncated");
  }
  // The values are unsigned, so without this check largest - first would wrap round to a huge
  // packet number.
  if (first > largest) return Encoding(f.rawType, "first range below zero");
  // Each further range takes at least two bytes: the count cannot exceed
  // what the packet holds, which bounds the allocation below.
  if (count > r.Len() / 2) return Encoding(f.rawType, "range count past the packet");
  // The delay is kept as it came off the wire, not yet scaled by the peer's ack_delay_exponent.
  f.ackDelay = delay;
  f.ackRanges.reserve(size_t(count) + 1);
  PacketNumber smallest = PacketNumber(largest - first);
  f.ackRanges.push_back({smallest, PacketNumber(largest)});
  for (uint64_t i = 0; i < count; i++) {
    uint64_t gap, len;
    if (!r.ReadVarint(gap) || !r.ReadVarint(len)) return Encoding(f.rawType, "truncated");
    // The next range's largest is smallest - gap - 2, and its smallest that
    // minus len; both must stay at or above zero.
    if (uint64_t(smallest) < gap + 2) return Encoding(f.rawType, "range below zero");
    uint64_t nextLargest = uint64_t(smallest) - gap - 2;
    if (len > nextLargest) return Encoding(f.rawType, "range below zero");
    smallest = PacketNumber(nextLargest - len);
    f.ackRanges.push_back({smallest, PacketNumber(nextLargest)});
  }
  // The ECN counts stand after the last range and must be consumed here, or the next ParseFrame
  // would take them for a frame type.
  if (f.type == FrameType::AckEcn) {
    if (!r.ReadVarint(f.ect0) || !r.ReadVarint(f.ect1) || !r.ReadVarint(f.ecnCe)) {
      return Encoding(f.rawType, "truncated");
    }
  }
  return {};
}

}  // namespace

// The Reader is not moved back on an error, so parsing of the packet cannot resume after one.
runtime::Result<Frame> ParseFrame(Reader& r, PacketType packetType) {
  Frame f;
  // Zero stands in for the type in this error, as none could be read; an empty Reader ends here
  // too.
  if (!r.ReadVarint(f.rawType)) return Encoding(0, "truncated type");
  uint64_t t = f.rawType;
  // The low three bits of a STREAM type are flags, so all eight values become one FrameType and
  // rawType keeps the flags. 0x0b, for example, is a stream frame with a length (0x02) and a FIN
  // (0x01) but no offset.
  if (t >= 0x08 && t <= 0x0f) {
    f.type = FrameType::Stream;
  } else if (t <= 0x1e || t == 0x30 || t == 0x31) {
    f.type = FrameType(t);
  } else {
    return Encoding(t, "unknown frame type");
  }
  // Checked before the body is read, so a misplaced frame is a PROTOCOL_VIOLATION even when its
  // body is also malformed.
  if (!AllowedIn(f.type, packetType)) {
    return TransportError(TransportErrorCode::ProtocolViolation,
                          fmt::format("frame {:#x} not allowed in a {} packet", t, PacketTypeName(packetType)), t);
  }
  auto truncated = [&] { return Encoding(t, "truncated"); };
  switch (f.type) {
    case FrameType::Padding: {
      // Consume the run of padding in one step.
      ByteView rest = r.Rest();
      size_t n = 0;
      while (n < rest.size() && rest[n] == 0) n++;
      // The type read took the first zero already: 20 bytes of padding are one byte of type and 19
      // skipped here, and come back as a single Frame.
      r.Skip(n);
      return f;
    }
    case FrameType::Ping:
    case FrameType::HandshakeDone:
      return f;
    case FrameType::Ack:
    case FrameType::AckEcn:
      if (auto err = ParseAck(r, f)) return err;
      return f;
    case FrameType::ResetStream:
      if (!r.ReadVarint(f.streamId) || !r.ReadVarint(f.errorCode) || !r.ReadVarint(f.finalSize)) return truncated();
      return f;
    case FrameType::StopSending:
      if (!r.ReadVarint(f.streamId) || !r.ReadVarint(f.errorCode)) return truncated();
      return f;
    case FrameType::Crypto:
      if (!r.ReadVarint(f.offset) || !r.ReadVarintBytes(f.data)) return truncated();
      // The sum cannot wrap: a varint offset is below 2^62 and the data is no longer than the
      // packet.
      if (f.offset + f.data.size() > kMaxStreamOffset) {
        return TransportError(TransportErrorCode::FrameEncodingError, "crypto data past the largest offset", t);
      }
      return f;
    case FrameType::NewToken:
      if (!r.ReadVarintBytes(f.data)) return truncated();
      if (f.data.empty()) return Encoding(t, "empty token");
      return f;
    case FrameType::Stream: {
      if (!r.ReadVarint(f.streamId)) return truncated();
      if ((t & 0x04) && !r.ReadVarint(f.offset)) return truncated();
      if (t & 0x02) {
        if (!r.ReadVarintBytes(f.data)) return truncated();
      } else {
        // Without a length the data runs to the end of the packet, so such a frame is the last
        // one. Asking for exactly what is left cannot run short.
        r.ReadBytes(r.Len(), f.data);
      }
      f.fin = (t & 0x01) != 0;
      if (f.offset + f.data.size() > kMaxStreamOffset) {
        return TransportError(TransportErrorCode::FrameEncodingError, "stream data past the largest offset", t);
      }
      return f;
    }
    case FrameType::MaxData:
    case FrameType::DataBlocked:
      if (!r.ReadVarint(f.maximum)) return truncated();
      return f;
    case FrameType::MaxStreamData:
    case FrameType::StreamDataBlocked:
      if (!r.ReadVarint(f.streamId) || !r.ReadVarint(f.maximum)) return truncated();
      return f;
    case FrameType::MaxStreamsBidi:
    case FrameType::MaxStreamsUni:
    case FrameType::StreamsBlockedBidi:
    case FrameType::StreamsBlockedUni:
      if (!r.ReadVarint(f.maximum)) return truncated();
      // A stream ID has 62 bits, two of which tell the initiator and the direction, which leaves
      // 2^60 streams of each kind.
      if (f.maximum > kMaxStreamCount) return Encoding(t, "stream count above 2^60");
      return f;
    case FrameType::NewConnectionId: {
      uint8_t len;
      if (!r.ReadVarint(f.sequence) || !r.ReadVarint(f.retirePriorTo) || !r.ReadU8(len)) return truncated();
      // A zero-length ID cannot be issued by this frame. The length is checked before that many
      // bytes are read.
      if (len < 1 || len > kMaxConnectionIdLen) return Encoding(t, "connection ID length");
      // With sequence 3 and retirePriorTo 4 the frame would retire the very ID it brings.
      if (f.retirePriorTo > f.sequence) return Encoding(t, "retire prior to above the sequence number");
      if (!r.ReadBytes(len, f.connectionId) || !r.ReadBytes(16, f.resetToken)) return truncated();
      return f;
    }
    case FrameType::RetireConnectionId:
      if (!r.ReadVarint(f.sequence)) return truncated();
      return f;
    case FrameType::PathChallenge:
    case FrameType::PathResponse:
      if (!r.ReadBytes(8, f.pathData)) return truncated();
      return f;
    case FrameType::ConnectionCloseTransport:
    case FrameType::ConnectionCloseApplication:
      if (!r.ReadVarint(f.errorCode)) return truncated();
      // The application form has no frame type field; reading one there would swallow the length
      // of the reason.
      if (f.type == FrameType::ConnectionCloseTransport && !r.ReadVarint(f.frameType)) return truncated();
      if (!r.ReadVarintBytes(f.data)) return truncated();
      return f;
    case FrameType::Datagram:
      r.ReadBytes(r.Len(), f.data);
      return f;
    case FrameType::DatagramWithLength:
      if (!r.ReadVarintBytes(f.data)) return truncated();
      return f;
    default:
      break;
  }
  return Encoding(t, "unknown frame type");
}

// On the wire each zero byte is a PADDING frame of its own, so any n is valid, zero included.
void AppendPadding(Bytes& out, size_t n) { out.insert(out.end(), n, 0); }
void AppendPing(Bytes& out) { AppendU8(out, 0x01); }

// Takes ranges highest first, as ParseAck returns them, and checks them all before writing, so
// false leaves out unchanged. {8,10},{2,5} is written as largest 10, the delay, 1 further range,
// first 2, then gap 1 and length 3.
bool AppendAck(Bytes& out, std::span<const AckRange> ranges, uint64_t ackDelay) {
  if (ranges.empty()) return false;
  for (size_t i = 0; i < ranges.size(); i++) {
    if (ranges[i].smallest < 0 || ranges[i].smallest > ranges[i].largest) return false;
    // At least one missing packet must lie between two ranges, or the gap below would go negative.
    // After {8,10}, a range ending at 6 fits (6 + 2 = 8), while one ending at 7 touches it and
    // should have been merged.
    if (i > 0 && ranges[i].largest + 2 > ranges[i - 1].smallest) return false;
  }
  AppendVarint(out, uint64_t(FrameType::Ack));
  AppendVarint(out, uint64_t(ranges[0].largest));
  AppendVarint(out, ackDelay);
  AppendVarint(out, ranges.size() - 1);
  AppendVarint(out, uint64_t(ranges[0].largest - ranges[0].smallest));
  for (size_t i = 1; i < ranges.size(); i++) {
    AppendVarint(out, uint64_t(ranges[i - 1].smallest - ranges[i].largest - 2));
    AppendVarint(out, uint64_t(ranges[i].largest - ranges[i].smallest));
  }
  return true;
}

// Writes no data: the caller must append exactly len bytes next, as AppendCrypto does.
void AppendCryptoHeader(Bytes& out, uint64_t offset, size_t len) {
  AppendVarint(out, uint64_t(FrameType::Crypto));
  AppendVarint(out, offset);
  AppendVarint(out, len);
}

void AppendCrypto(Bytes& out, uint64_t offset, ByteView data) {
  AppendCryptoHeader(out, offset, data.size());
  AppendBytes(out, data);
}

// Must agree with what AppendStream writes. Stream 4 at offset 100 with 1000 bytes and a length
// takes 1 + 1 + 2 + 2 = 6 bytes. The result depends on dataLen, since a length of 63 fits in one
// byte and 64 needs two.
size_t StreamFrameHeaderLen(uint64_t streamId, uint64_t offset, size_t dataLen, bool lenField) {
  return 1 + VarintLen(streamId) + (offset ? VarintLen(offset) : 0) + (lenField ? VarintLen(dataLen) : 0);
}

// The length is always present here, so other frames may follow the data; the size matches
// StreamFrameHeaderLen with lenField true. Offset 0 is left out and its flag stays clear.
void AppendStreamHeader(Bytes& out, uint64_t streamId, uint64_t offset, size_t len, bool fin) {
  AppendU8(out, uint8_t(0x08 | (offset ? 0x04 : 0) | 0x02 | (fin ? 0x01 : 0)));
  AppendVarint(out, streamId);
  if (offset) AppendVarint(out, offset);
  AppendVarint(out, len);
}

// With lenField false nothing may be appended to the packet afterwards, as the receiver would read
// it as stream data.
void AppendStream(Bytes& out, uint64_t streamId, uint64_t offset, ByteView data, bool fin, bool lenField) {
  uint8_t t = 0x08 | (offset ? 0x04 : 0) | (lenField ? 0x02 : 0) | (fin ? 0x01 : 0);
  AppendU8(out, t);
  AppendVarint(out, streamId);
  if (offset) AppendVarint(out, offset);
  if (lenField) AppendVarint(out, data.size());
  AppendBytes(out, data);
}

void AppendResetStream(Bytes& out, uint64_t streamId, uint64_t errorCode, uint64_t finalSize) {
  AppendVarint(out, uint64_t(FrameType::ResetStream));
  AppendVarint(out, streamId);
  AppendVarint(out, errorCode);
  AppendVarint(out, finalSize);
}

void AppendStopSending(Bytes& out, uint64_t streamId, uint64_t errorCode) {
  AppendVarint(out, uint64_t(FrameType::StopSending));
  AppendVarint(out, streamId);
  AppendVarint(out, errorCode);
}

// The limit is an absolute total since the connection began, not an increment.
void AppendMaxData(Bytes& out, uint64_t max) {
  AppendVarint(out, uint64_t(FrameType::MaxData));
  AppendVarint(out, max);
}

void AppendMaxStreamData(Bytes& out, uint64_t streamId, uint64_t max) {
  AppendVarint(out, uint64_t(FrameType::MaxStreamData));
  AppendVarint(out, streamId);
  AppendVarint(out, max);
}

// Also a running total: a peer allowed 10 streams that gets 10 more is sent 20. ParseFrame refuses
// a value above kMaxStreamCount.
void AppendMaxStreams(Bytes& out, bool bidi, uint64_t max) {
  AppendVarint(out, uint64_t(bidi ? FrameType::MaxStreamsBidi : FrameType::MaxStreamsUni));
  AppendVarint(out, max);
}

void AppendDataBlocked(Bytes& out, uint64_t limit) {
  AppendVarint(out, uint64_t(FrameType::DataBlocked));
  AppendVarint(out, limit);
}

void AppendStreamDataBlocked(Bytes& out, uint64_t streamId, uint64_t limit) {
  AppendVarint(out, uint64_t(FrameType::StreamDataBlocked));
  AppendVarint(out, streamId);
  AppendVarint(out, limit);
}

void AppendStreamsBlocked(Bytes& out, bool bidi, uint64_t limit) {
  AppendVarint(out, uint64_t(bidi ? FrameType::StreamsBlockedBidi : FrameType::StreamsBlockedUni));
  AppendVarint(out, limit);
}

// ParseFrame reads exactly 16 bytes of token, so the caller must supply at least that many; a
// longer view is cut.
void AppendNewConnectionId(Bytes& out, uint64_t seq, uint64_t retirePriorTo, ByteView cid, ByteView resetToken) {
  AppendVarint(out, uint64_t(FrameType::NewConnectionId));
  AppendVarint(out, seq);
  AppendVarint(out, retirePriorTo);
  AppendU8(out, uint8_t(cid.size()));
  AppendBytes(out, cid);
  AppendBytes(out, resetToken.first(std::min<size_t>(16, resetToken.size())));
}

void AppendRetireConnectionId(Bytes& out, uint64_t seq) {
  AppendVarint(out, uint64_t(FrameType::RetireConnectionId));
  AppendVarint(out, seq);
}

// The data is the 8 bytes of the PATH_CHALLENGE being answered, sent back unchanged.
void AppendPathResponse(Bytes& out, ByteView data8) {
  AppendVarint(out, uint64_t(FrameType::PathResponse));
  AppendBytes(out, data8.first(std::min<size_t>(8, data8.size())));
}

void AppendPathChallenge(Bytes& out, ByteView data8) {
  AppendVarint(out, uint64_t(FrameType::PathChallenge));
  AppendBytes(out, data8.first(std::min<size_t>(8, data8.size())));
}

// frameType is ignored for an application close. In the transport form it names the frame that
// caused the error, with 0 when none is known.
void AppendConnectionClose(Bytes& out, bool application, uint64_t errorCode, uint64_t frameType,
                           std::string_view reason) {
  AppendVarint(out, uint64_t(application ? FrameType::ConnectionCloseApplication : FrameType::ConnectionCloseTransport));
  AppendVarint(out, errorCode);
  if (!application) AppendVarint(out, frameType);
  AppendVarint(out, reason.size());
  AppendBytes(out, runtime::AsBytes(reason));
}

// Without a length field the datagram has to be the last frame of its packet.
void AppendDatagram(Bytes& out, ByteView data, bool lenField) {
  AppendVarint(out, uint64_t(lenField ? FrameType::DatagramWithLength : FrameType::Datagram));
  if (lenField) AppendVarint(out, data.size());
  AppendBytes(out, data);
}

}  // namespace zantor::platform::quic
