// The least of a STUN client (RFC 5389) that learning one's public UDP
// address needs: a binding request without attributes, the decoding of an
// answer's header, and its XOR-MAPPED-ADDRESS. Answers are matched by their
// transaction ID alone; nothing here checks integrity or fingerprints, since
// the address found only tells the rendezvous peer where to punch.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/net/addr.h"
#include "runtime/result.h"

namespace zantor::protocol::hysteria2::realm::stun {

using TransactionID = std::array<uint8_t, 12>;

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr size_t kHeaderSize = 20;

struct Message {
  std::vector<uint8_t> Raw;  // the whole message
  stun::TransactionID TransactionID{};

  // The address and port of the first XOR-MAPPED-ADDRESS attribute.
  runtime::Result<platform::net::AddrPort> XORMappedAddress() const;
};

// A binding request with a fresh random transaction ID.
runtime::Result<Message> NewBindingRequest();

// The message at the head of b (bytes past its declared length are
// dropped). The message type is not looked at.
runtime::Result<Message> Decode(std::span<const uint8_t> b);

}  // namespace zantor::protocol::hysteria2::realm::stun
