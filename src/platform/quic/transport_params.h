// QUIC transport parameters (RFC 9000 section 18, RFC 9221's
// max_datagram_frame_size), carried in the TLS quic_transport_parameters
// extension. Decoding checks every value's range and rejects duplicates,
// as a TRANSPORT_PARAMETER_ERROR.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/quic/wire.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace zantor::platform::quic {

struct PreferredAddress {
  Bytes ipv4;  // 4 bytes
  uint16_t ipv4Port = 0;
  Bytes ipv6;  // 16 bytes
  uint16_t ipv6Port = 0;
  Bytes connectionId;
  Bytes resetToken;  // 16 bytes
};

struct TransportParameters {
  std::optional<Bytes> originalDestinationConnectionId;
  runtime::Duration maxIdleTimeout{};  // zero: none
  std::optional<Bytes> statelessResetToken;
  uint64_t maxUdpPayloadSize = 65527;
  uint64_t initialMaxData = 0;
  uint64_t initialMaxStreamDataBidiLocal = 0;
  uint64_t initialMaxStreamDataBidiRemote = 0;
  uint64_t initialMaxStreamDataUni = 0;
  uint64_t initialMaxStreamsBidi = 0;
  uint64_t initialMaxStreamsUni = 0;
  uint64_t ackDelayExponent = 3;
  runtime::Duration maxAckDelay = std::chrono::milliseconds(25);
  bool disableActiveMigration = false;
  std::optional<PreferredAddress> preferredAddress;
  uint64_t activeConnectionIdLimit = 2;
  std::optional<Bytes> initialSourceConnectionId;
  std::optional<Bytes> retrySourceConnectionId;
  uint64_t maxDatagramFrameSize = 0;  // zero: DATAGRAM frames not accepted
};

// Encodes the parameters a client sends (server-only ones are left out).
Bytes EncodeClientTransportParameters(const TransportParameters& p);
// Decodes the parameters a server sent. Unknown (and GREASE) identifiers are
// skipped.
runtime::Result<TransportParameters> DecodeServerTransportParameters(ByteView b);

}  // namespace zantor::platform::quic
