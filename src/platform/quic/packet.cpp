/*
 * Reads and writes packet headers up to the packet number. ParseHeader returns views into the
 * datagram, the offset of the packet number and the packet's end, but leaves the number itself
 * unread; DecodePacketNumber later expands its truncated form. For sending, PacketNumberLen picks
 * the size, AppendLongHeader reserves a length field and returns the number's offset, and
 * FinishLongHeader fills that field once the payload is in place.
 */
#include "platform/quic/packet.h"
#include "runtime/errorf.h"

#include <fmt/format.h>

namespace zantor::platform::quic {

const char* PacketTypeName(PacketType t) {
  switch (t) {
    case PacketType::Initial: return "Initial";
    case PacketType::ZeroRTT: return "0-RTT";
    case PacketType::Handshake: return "Handshake";
    case PacketType::Retry: return "Retry";
    case PacketType::VersionNegotiation: return "Version Negotiation";
    case PacketType::OneRTT: return "1-RTT";
  }
  return "?";
}

namespace {

runtime::Error Malformed(const char* what) {
  return TransportError(TransportErrorCode::ProtocolViolation, fmt::format("malformed packet: {}", what));
}

// Reads a one-byte length and that many bytes; false if the length exceeds maxLen or the bytes are
// not there.
bool ReadCid(Reader& r, ByteView& cid, size_t maxLen) {
  uint8_t n;
  if (!r.ReadU8(n) || n > maxLen) return false;
  return r.ReadBytes(n, cid);
}

}  // namespace

runtime::Result<PacketHeader> ParseHeader(ByteView datagram, size_t shortDcidLen) {
  Reader r(datagram);
  PacketHeader h;
  if (!r.ReadU8(h.firstByte)) return Malformed("empty");
  if (!IsLongHeader(h.firstByte)) {
    if ((h.firstByte & 0x40) == 0) return Malformed("fixed bit unset");
    h.type = PacketType::OneRTT;
    // A short header does not carry its connection ID's length, so the caller has to know it.
    if (!r.ReadBytes(shortDcidLen, h.dcid)) return Malformed("short header truncated");
    h.pnOffset = r.Offset();
    // No length field either, so the packet takes the rest of the datagram.
    h.packetLen = datagram.size();
    return h;
  }
  if (!r.ReadU32(h.version)) return Malformed("version truncated");
  // Connection IDs of other versions may be up to 255 bytes long; a Version
  // Negotiation packet echoes ours, which are at most 20.
  if (!ReadCid(r, h.dcid, h.version == 0 ? 255 : kMaxConnectionIdLen)) return Malformed("destination connection ID");
  if (!ReadCid(r, h.scid, h.version == 0 ? 255 : kMaxConnectionIdLen)) return Malformed("source connection ID");
  if (h.version == 0) {
    h.type = PacketType::VersionNegotiation;
    // A whole number of versions, at least one, means the loop below consumes every byte.
    if (r.Len() == 0 || r.Len() % 4 != 0) return Malformed("version list");
    h.versions.reserve(r.Len() / 4);
    uint32_t v;
    while (r.ReadU32(v)) h.versions.push_back(v);
    h.packetLen = datagram.size();
    return h;
  }
  // Checked before the type bits, whose meaning depends on the version.
  if (h.version != kVersion1) {
    return runtime::Errorf("quic: unsupported version {:#010x}", h.version);
  }
  if ((h.firstByte & 0x40) == 0) return Malformed("fixed bit unset");
  switch ((h.firstByte >> 4) & 0x03) {
    case 0: h.type = PacketType::Initial; break;
    case 1: h.type = PacketType::ZeroRTT; break;
    case 2: h.type = PacketType::Handshake; break;
    default: h.type = PacketType::Retry; break;
  }
  if (h.type == PacketType::Retry) {
    // Keeps Len() - 16 below from wrapping. Everything before the tag is the token.
    if (r.Len() < 16) return Malformed("retry integrity tag");
    if (!r.ReadBytes(r.Len() - 16, h.token) || !r.ReadBytes(16, h.retryTag)) return Malformed("retry");
    h.packetLen = datagram.size();
    return h;
  }
  if (h.type == PacketType::Initial && !r.ReadVarintBytes(h.token)) return Malformed("token");
  uint64_t length;
  if (!r.ReadVarint(length)) return Malformed("length");
  if (length > r.Len()) return Malformed("length past the datagram");
  h.pnOffset = r.Offset();
  // Can end before the datagram does; the bytes after it belong to the next coalesced packet.
  h.packetLen = h.pnOffset + size_t(length);
  return h;
}

// Expects pn above largestAcked. A distance of 127 gives range 254 and one byte; 128 gives 256 and
// two. Four bytes is the cap.
size_t PacketNumberLen(PacketNumber pn, PacketNumber largestAcked) {
  uint64_t unacked = largestAcked == kInvalidPacketNumber ? uint64_t(pn) + 1 : uint64_t(pn - largestAcked);
  // Twice the range in flight, plus one bit so that the receiver's window
  // covers it (RFC 9000 A.2).
  uint64_t range = 2 * unacked;
  size_t n = 1;
  while (n < 4 && range >= (uint64_t{1} << (8 * n))) n++;
  return n;
}

// Picks the number nearest to largest + 1 whose low bytes match. With largest 254 and one byte
// holding 1, the candidate 1 is too far below 255, so the result is 257. With largest 256 and
// 0xff, 511 is too far above and becomes 255.
PacketNumber DecodePacketNumber(PacketNumber largest, uint64_t truncated, size_t pnLen) {
  int64_t expected = largest + 1;
  int64_t win = int64_t{1} << (pnLen * 8);
  int64_t hwin = win / 2;
  int64_t mask = win - 1;
  int64_t candidate = (expected & ~mask) | int64_t(truncated);
  if (candidate <= expected - hwin && candidate < (int64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

size_t AppendLongHeader(Bytes& out, PacketType type, ByteView dcid, ByteView scid, ByteView token,
                        PacketNumber pn, size_t pnLen) {
  uint8_t t = 0;
  switch (type) {
    case PacketType::Initial: t = 0; break;
    case PacketType::ZeroRTT: t = 1; break;
    case PacketType::Handshake: t = 2; break;
    default: t = 3; break;
  }
  // pnLen must be 1 to 4, as two bits hold it minus one. A Handshake packet with a two-byte number
  // starts with 0xe1.
  AppendU8(out, uint8_t(0xc0 | (t << 4) | (pnLen - 1)));
  AppendU32(out, kVersion1);
  AppendU8(out, uint8_t(dcid.size()));
  AppendBytes(out, dcid);
  AppendU8(out, uint8_t(scid.size()));
  AppendBytes(out, scid);
  if (type == PacketType::Initial) {
    AppendVarint(out, token.size());
    AppendBytes(out, token);
  }
  AppendVarintWithLen(out, 0, 2);  // Length, patched by FinishLongHeader
  size_t pnOffset = out.size();
  AppendUint(out, uint64_t(pn), pnLen);
  return pnOffset;
}

// Call it after the payload is appended but before the tag, which is added through tagLen: a
// 2-byte number, 100 bytes of payload and a 16-byte tag give 118. The field sits in the two bytes
// just before pnOffset, and a two-byte varint holds at most 16383.
bool FinishLongHeader(Bytes& packet, size_t pnOffset, size_t tagLen) {
  if (pnOffset < 2 || packet.size() < pnOffset) return false;
  uint64_t length = packet.size() - pnOffset + tagLen;
  return PutVarintWithLen(std::span<uint8_t>(packet).subspan(pnOffset - 2, 2), length, 2);
}

size_t AppendShortHeader(Bytes& out, ByteView dcid, PacketNumber pn, size_t pnLen, bool keyPhase) {
  // With the key phase set and a two-byte number this is 0x45.
  AppendU8(out, uint8_t(0x40 | (keyPhase ? 0x04 : 0) | (pnLen - 1)));
  AppendBytes(out, dcid);
  size_t pnOffset = out.size();
  AppendUint(out, uint64_t(pn), pnLen);
  return pnOffset;
}

}  // namespace zantor::platform::quic
