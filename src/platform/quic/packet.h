// QUIC packet headers (RFC 9000 section 17) as they arrive, before header
// protection is removed: which packet it is, its connection IDs, and where
// its protected part starts and ends, so a datagram holding coalesced packets
// can be walked one packet at a time. Every field is checked against the
// bytes that are there.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/quic/congestion.h"
#include "platform/quic/wire.h"
#include "runtime/result.h"

namespace zantor::platform::quic {

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr size_t kMaxConnectionIdLen = 20;
// The payload of a datagram carrying a client Initial is padded to this.
inline constexpr size_t kMinInitialDatagramSize = 1200;

enum class PacketType : uint8_t { Initial, ZeroRTT, Handshake, Retry, VersionNegotiation, OneRTT };

const char* PacketTypeName(PacketType t);

struct PacketHeader {
  PacketType type = PacketType::OneRTT;
  uint8_t firstByte = 0;  // still protected
  uint32_t version = 0;
  ByteView dcid;
  ByteView scid;        // long headers only
  ByteView token;       // Initial: the token; Retry: the retry token
  ByteView retryTag;    // Retry: the 16-byte integrity tag
  std::vector<uint32_t> versions;  // Version Negotiation: the versions offered
  size_t pnOffset = 0;  // where the (protected) packet number starts
  size_t packetLen = 0;  // bytes of this packet in the datagram
};

// Parses the header of the packet at the start of datagram. shortDcidLen is
// the length of the connection IDs this endpoint issued (a short header does
// not carry it). Version Negotiation lists are capped by the datagram size;
// any other version than 1 on a long header is reported as an error with the
// version so that the caller can drop the packet.
runtime::Result<PacketHeader> ParseHeader(ByteView datagram, size_t shortDcidLen);

// Whether a datagram begins with a long header (first bit set).
inline bool IsLongHeader(uint8_t firstByte) { return (firstByte & 0x80) != 0; }

// The packet number's encoded length (1..4) for a packet number pn given the
// largest packet number the peer acknowledged (RFC 9000 section 17.1 and
// Appendix A.2).
size_t PacketNumberLen(PacketNumber pn, PacketNumber largestAcked);

// Recovers a full packet number from its truncated form (RFC 9000 A.3).
PacketNumber DecodePacketNumber(PacketNumber largest, uint64_t truncated, size_t pnLen);

// Builds a long header of type (Initial, ZeroRTT or Handshake) up to and
// including the packet number, with a two-byte Length field patched by
// FinishLongHeader once the payload is known. Returns the packet number
// offset.
size_t AppendLongHeader(Bytes& out, PacketType type, ByteView dcid, ByteView scid, ByteView token,
                        PacketNumber pn, size_t pnLen);
// Sets the Length field of a long header built by AppendLongHeader to the
// bytes that follow it plus the AEAD tag; false when it exceeds two bytes.
bool FinishLongHeader(Bytes& packet, size_t pnOffset, size_t tagLen);
// Builds a short header; returns the packet number offset.
size_t AppendShortHeader(Bytes& out, ByteView dcid, PacketNumber pn, size_t pnLen, bool keyPhase);

}  // namespace zantor::platform::quic
