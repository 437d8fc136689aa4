// The two operations of the RFC 6455 websocket framing that the websocket
// transport needs on its hot path and in its handshake.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zantor::common::net {

// Masks (or unmasks) payload in place. The mask bytes are key's bytes in
// little-endian order, the order in which the frame header carries it.
// Returns the key for masking on from the end of this payload.
uint32_t MaskWebSocket(uint32_t key, std::span<uint8_t> payload);

// The Sec-WebSocket-Accept value for a client key: Base64 of the SHA-1 of
// the key's first 24 bytes (zero bytes where it is shorter) and the
// protocol's GUID.
std::string GetWebSocketSecAccept(std::string_view key);

}  // namespace zantor::common::net
