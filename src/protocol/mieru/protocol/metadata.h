// The 32-byte block in front of every Mieru segment, TCP and UDP alike: what
// kind of segment follows, its session, sequence and acknowledgement
// numbers, and how many padding and payload bytes come after it. The same in
// both directions and for client and server.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "runtime/error.h"
#include <vector>

namespace zantor::protocol::mieru::protocol {

using Bytes = std::vector<uint8_t>;

enum class protocolType : uint8_t {
  closeConnRequest = 0,
  closeConnResponse = 1,
  openSessionRequest = 2,
  openSessionResponse = 3,
  closeSessionRequest = 4,
  closeSessionResponse = 5,
  dataClientToServer = 6,
  dataServerToClient = 7,
  ackClientToServer = 8,
  ackServerToClient = 9,
  dataClientToServerLowEntropy = 10,
  dataServerToClientLowEntropy = 11,
};
std::string ToString(protocolType p);

enum class statusCode : uint8_t { OK = 0, quotaExhausted = 1 };
std::string ToString(statusCode s);

inline constexpr size_t kMetadataLen = 32;
inline constexpr uint16_t kMaxSessionPayloadLen = 1024;
using MetadataBytes = std::array<uint8_t, kMetadataLen>;

struct baseStruct {
  protocolType protocol{};
  uint32_t timestamp = 0;  // Unix minutes
};

class metadata {
 public:
  virtual ~metadata() = default;
  // Stamps the current minute into the record and lays it out.
  virtual MetadataBytes Marshal() = 0;
  virtual protocolType Protocol() const = 0;
  virtual std::string String() const = 0;
  // On failure the record keeps its previous contents.
  virtual runtime::Error Unmarshal(std::span<const uint8_t> b) = 0;
};

// Types 2 to 5.
struct sessionStruct final : metadata {
  baseStruct base;
  uint32_t sessionID = 0;
  uint32_t seq = 0;
  uint8_t statusCode = 0;
  uint16_t payloadLen = 0;
  uint8_t suffixLen = 0;

  MetadataBytes Marshal() override;
  protocolType Protocol() const override { return base.protocol; }
  std::string String() const override;
  runtime::Error Unmarshal(std::span<const uint8_t> b) override;
};

// Types 6 to 11; the low-entropy fields are used only by 10 and 11.
struct dataAckStruct final : metadata {
  baseStruct base;
  uint8_t lowEntropyMode = 0;
  uint32_t sessionID = 0;
  uint32_t seq = 0;
  uint32_t unAckSeq = 0;
  uint16_t windowSize = 0;
  uint8_t fragment = 0;
  uint8_t prefixLen = 0;
  uint16_t payloadLen = 0;
  uint8_t suffixLen = 0;
  uint32_t lowEntropyMask = 0;
  uint16_t extractedPayloadLen = 0;
  uint8_t lowEntropyMaskRotation = 0;

  MetadataBytes Marshal() override;
  protocolType Protocol() const override { return base.protocol; }
  std::string String() const override;
  runtime::Error Unmarshal(std::span<const uint8_t> b) override;
};

inline bool isSessionProtocol(uint8_t p) {
  return (p | 1) == 3 || (p | 1) == 5;
}
inline bool isDataAckProtocol(uint8_t p) {
  return p >= 6 && p <= 11;
}
inline bool isLowEntropyProtocol(uint8_t p) {
  return p == 10 || p == 11;
}

sessionStruct* toSessionStruct(metadata* m);
dataAckStruct* toDataAckStruct(metadata* m);

// The consistency of a type 10 or 11 record: its low-entropy parameters and
// lengths agree with the codec.
runtime::Error validateLowEntropyDataAckMetadata(const dataAckStruct& d);

}  // namespace zantor::protocol::mieru::protocol
