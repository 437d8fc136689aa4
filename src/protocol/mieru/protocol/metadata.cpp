/*
 * Converts session and data/ack metadata to and from a fixed-size big-endian block. Marshal stamps
 * the current minute into the object and the block. Unmarshal checks length, protocol, timestamp
 * and the limits of its kind before it assigns a field, so a refused block leaves the object as it
 * was. Low-entropy data has extra fields, which are checked together against the codec's own
 * length and mask rules.
 */
#include "protocol/mieru/protocol/metadata.h"

#include <fmt/format.h>

#include <algorithm>

#include "protocol/mieru/appctl/appctl.h"
#include "protocol/mieru/common/clock.h"
#include "protocol/mieru/protocol/lowentropy.h"
#include "runtime/errorf.h"

namespace zantor::protocol::mieru::protocol {

using runtime::Error;
using runtime::Errorf;

std::string ToString(protocolType p) {
  static constexpr const char* kNames[] = {
      "closeConnRequest",    "closeConnResponse",  "openSessionRequest", "openSessionResponse",
      "closeSessionRequest", "closeSessionResponse", "dataClientToServer", "dataServerToClient",
      "ackClientToServer",   "ackServerToClient",  "dataClientToServerLowEntropy", "dataServerToClientLowEntropy",
  };
  // The value is the index into the table, so the names must stay in the order of the protocol
  // numbers: 2 to 5 are the session messages, 10 and 11 the low-entropy data. Larger values give
  // UNKNOWN.
  auto v = static_cast<size_t>(p);
  return v < std::size(kNames) ? kNames[v] : "UNKNOWN";
}

std::string ToString(statusCode s) {
  switch (s) {
    case statusCode::OK: return "OK";
    case statusCode::quotaExhausted: return "quotaExhausted";
  }
  return "UNKNOWN";
}

namespace {

// Block timestamps count whole minutes since the Unix epoch, not seconds.
uint32_t currentMinute() {
  return static_cast<uint32_t>(common::UnixSeconds(common::Now()) / 60);
}

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Accepts a block within one minute of ours: the middle of M, T-1 and T+1
// must be M, in 32-bit arithmetic (so T = 0 wraps).
Error checkTimestamp(uint32_t t) {
  // With M = 100, T = 101 sorts to 100, 100, 102 and passes; T = 102 sorts to 100, 101, 103 and
  // fails, as does T = 98 with 97, 99, 100. Sorting avoids a signed difference, and the error
  // shows the time in seconds.
  const uint32_t m = currentMinute();
  uint32_t v[3] = {m, t - 1, t + 1};
  std::sort(v, v + 3);
  if (v[1] != m) return Errorf("invalid timestamp {}", static_cast<uint32_t>(t * 60));
  return {};
}

// Must come before the other checks, which read at fixed offsets without bounds checks of their
// own.
Error checkLength(std::span<const uint8_t> b) {
  if (b.size() != kMetadataLen) return Errorf("input bytes: {}, want {}", b.size(), kMetadataLen);
  return {};
}

}  // namespace

// Not const, because it also stores the new timestamp in the object. Byte 1 and the bytes from 18
// on stay zero. Nothing is validated here, so an oversized payloadLen is written as it is and
// refused only by Unmarshal.
MetadataBytes sessionStruct::Marshal() {
  MetadataBytes b{};
  base.timestamp = currentMinute();
  b[0] = static_cast<uint8_t>(base.protocol);
  put32(&b[2], base.timestamp);
  put32(&b[6], sessionID);
  put32(&b[10], seq);
  b[14] = statusCode;
  put16(&b[15], payloadLen);
  b[17] = suffixLen;
  return b;
}

Error sessionStruct::Unmarshal(std::span<const uint8_t> b) {
  if (auto err = checkLength(b)) return err;
  // 2 to 5 are the open and close session requests and responses; data and ack blocks have a
  // different layout.
  if (b[0] < 2 || b[0] > 5) return Errorf("invalid protocol {}", b[0]);
  const uint32_t t = be32(&b[2]);
  if (auto err = checkTimestamp(t)) return err;
  const uint16_t pl = be16(&b[15]);
  // The field could hold up to 65535, so the session limit has to be enforced on its own.
  if (pl > kMaxSessionPayloadLen) return Errorf("payload size {} exceed maximum value {}", pl, kMaxSessionPayloadLen);
  base.protocol = static_cast<protocolType>(b[0]);
  base.timestamp = t;
  sessionID = be32(&b[6]);
  seq = be32(&b[10]);
  statusCode = b[14];
  payloadLen = pl;
  suffixLen = b[17];
  return {};
}

std::string sessionStruct::String() const {
  return fmt::format("sessionStruct{{protocol={}, sessionID={}, seq={}, statusCode={}, payloadLen={}, suffixLen={}}}",
                     ToString(base.protocol), sessionID, seq, statusCode, payloadLen, suffixLen);
}

// Stamps the time in the same way as the session form. The protocol decides whether the
// low-entropy bytes are written: for plain data and acks, byte 1 and bytes 25 to 31 stay zero even
// if the fields are set.
MetadataBytes dataAckStruct::Marshal() {
  MetadataBytes b{};
  base.timestamp = currentMinute();
  const auto p = static_cast<uint8_t>(base.protocol);
  const bool le = isLowEntropyProtocol(p);
  b[0] = p;
  b[1] = le ? lowEntropyMode : 0;
  put32(&b[2], base.timestamp);
  put32(&b[6], sessionID);
  put32(&b[10], seq);
  put32(&b[14], unAckSeq);
  put16(&b[18], windowSize);
  b[20] = fragment;
  b[21] = prefixLen;
  put16(&b[22], payloadLen);
  b[24] = suffixLen;
  if (le) {
    put32(&b[25], lowEntropyMask);
    put16(&b[29], extractedPayloadLen);
    b[31] = lowEntropyMaskRotation;
  }
  return b;
}

// Bytes 1 and 25 to 31 have a meaning only under a low-entropy protocol; under the others their
// content is ignored rather than refused.
Error dataAckStruct::Unmarshal(std::span<const uint8_t> b) {
  if (auto err = checkLength(b)) return err;
  if (!isDataAckProtocol(b[0])) return Errorf("invalid protocol {}", b[0]);
  const uint32_t t = be32(&b[2]);
  if (auto err = checkTimestamp(t)) return err;
  const bool le = isLowEntropyProtocol(b[0]);
  if (le) {
    // A scratch object with just the fields the validator reads, so that a failed check does not
    // leave this object half filled.
    dataAckStruct c;
    c.base.protocol = static_cast<protocolType>(b[0]);
    c.lowEntropyMode = b[1];
    c.payloadLen = be16(&b[22]);
    c.lowEntropyMask = be32(&b[25]);
    c.extractedPayloadLen = be16(&b[29]);
    c.lowEntropyMaskRotation = b[31];
    if (auto err = validateLowEntropyDataAckMetadata(c)) return err;
  }
  base.protocol = static_cast<protocolType>(b[0]);
  base.timestamp = t;
  // Set to 0 for other protocols, so that an object used again does not keep low-entropy values
  // from an earlier block.
  lowEntropyMode = le ? b[1] : 0;
  sessionID = be32(&b[6]);
  seq = be32(&b[10]);
  unAckSeq = be32(&b[14]);
  windowSize = be16(&b[18]);
  fragment = b[20];
  prefixLen = b[21];
  payloadLen = be16(&b[22]);
  suffixLen = b[24];
  lowEntropyMask = le ? be32(&b[25]) : 0;
  extractedPayloadLen = le ? be16(&b[29]) : 0;
  lowEntropyMaskRotation = le ? b[31] : 0;
  return {};
}

std::string dataAckStruct::String() const {
  std::string s = fmt::format(
      "dataAckStruct{{protocol={}, sessionID={}, seq={}, unAckSeq={}, windowSize={}, fragment={}, prefixLen={}, "
      "payloadLen={}, suffixLen={}",
      ToString(base.protocol), sessionID, seq, unAckSeq, windowSize, fragment, prefixLen, payloadLen, suffixLen);
  // Valid low-entropy modes start at 1, so 0 means there are no extra fields to print.
  if (lowEntropyMode == 0) return s + "}";
  return fmt::format("{}, lowEntropyMode={}, lowEntropyMask={:08x}, extractedPayloadLen={}, lowEntropyMaskRotation={}}}",
                     s, appctl::EnumString(static_cast<appctl::LowEntropyMode>(lowEntropyMode)), lowEntropyMask,
                     extractedPayloadLen,
                     appctl::EnumString(static_cast<appctl::LowEntropyMaskRotation>(lowEntropyMaskRotation)));
}

// Gives a view of the same object, not a copy. The result is null for a null pointer, for a
// protocol outside 2 to 5, and for an object whose real type does not match its protocol number.
sessionStruct* toSessionStruct(metadata* m) {
  if (m == nullptr) return nullptr;
  const auto p = static_cast<uint8_t>(m->Protocol());
  if (p < 2 || p > 5) return nullptr;
  return dynamic_cast<sessionStruct*>(m);
}

// The same double check for data and ack messages: the protocol number first, then the real type.
dataAckStruct* toDataAckStruct(metadata* m) {
  if (m == nullptr || !isDataAckProtocol(static_cast<uint8_t>(m->Protocol()))) return nullptr;
  return dynamic_cast<dataAckStruct*>(m);
}

// Used by Unmarshal before it accepts a block. It ties the two lengths together: payloadLen counts
// encoded bytes, extractedPayloadLen the bytes they decode to.
Error validateLowEntropyDataAckMetadata(const dataAckStruct& d) {
  const auto p = static_cast<uint8_t>(d.base.protocol);
  if (!isLowEntropyProtocol(p)) return Errorf("protocol {} is not low entropy data", p);
  // This bound matters from mode 2 on; in mode 1 the limit of 8191 words already stops at 32764
  // bytes.
  if (d.extractedPayloadLen > 32768) return Errorf("invalid extracted payload length {}", d.extractedPayloadLen);
  if (d.payloadLen % 8 != 0) return Errorf("invalid low entropy payload length {}", d.payloadLen);
  // Mode, mask and rotation must be valid even when the payload is empty.
  if (auto ok = validateLowEntropyCodecParams(d.lowEntropyMode, d.lowEntropyMask, d.lowEntropyMaskRotation); !ok)
    return ok.error();
  // Handled apart because lowEntropyEncodedPayloadLen refuses 0, while a block without payload is
  // allowed as long as both lengths are 0.
  if (d.extractedPayloadLen == 0) {
    if (d.payloadLen != 0) return Errorf("low entropy payload length is {}, want 0", d.payloadLen);
    return {};
  }
  auto want = lowEntropyEncodedPayloadLen(d.extractedPayloadLen, d.lowEntropyMode);
  if (!want) return want.error();
  // In mode 2, 11 extracted bytes need 3 words of 5, so payloadLen must be exactly 24.
  if (d.payloadLen != *want) return Errorf("low entropy payload length is {}, want {}", d.payloadLen, *want);
  return {};
}

}  // namespace zantor::protocol::mieru::protocol
