// Version 5 of the TUIC command protocol: the commands, their byte layouts,
// the authentication token and the reassembly of fragmented packets.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/quic/connection.h"
#include "transport/tuic/types/address.h"
#include "transport/tuic/types/defrag.h"

namespace zantor::transport::tuic::v5 {

using types::Address;
using types::Bytes;
using types::Error;
using types::Result;

inline constexpr uint8_t kVersion = 0x05;
inline constexpr uint8_t kAuthenticate = 0x00;
inline constexpr uint8_t kConnect = 0x01;
inline constexpr uint8_t kPacket = 0x02;
inline constexpr uint8_t kDissociate = 0x03;
inline constexpr uint8_t kHeartbeat = 0x04;

// The largest payload of one native datagram the adapter allows.
inline constexpr size_t kFragmentPayloadLimit = 1197 - 27;

struct Packet {
  uint16_t assocId = 0;
  uint16_t pktId = 0;
  uint8_t fragTotal = 1;
  uint8_t fragId = 0;
  uint16_t size = 0;
  Address addr;
  Bytes data;
};

Bytes EncodeAuthenticate(std::span<const uint8_t, 16> uuid, std::span<const uint8_t, 32> token);
Bytes EncodeConnect(const Address& a);
// Appends the packet; SIZE is written as given, whatever data holds.
void AppendPacket(Bytes& out, const Packet& p);
Bytes EncodeDissociate(uint16_t assocId);
Bytes EncodeHeartbeat();

// Reads the rest of a Packet after its head (a head of another type fails
// with "error command type: ...").
Result<Packet> ReadPacketWithHead(const types::CommandHead& head, runtime::Reader& r);
Result<Packet> ReadPacket(runtime::Reader& r);
Error ReadHeartbeatWithHead(const types::CommandHead& head);

// The token of a connection: 32 bytes of its TLS exporter, labelled with
// the raw UUID bytes, with the password as the context.
Result<std::array<uint8_t, 32>> GenToken(platform::quic::Connection& conn, std::span<const uint8_t, 16> uuid,
                                         std::string_view password);

// Reassembly of fragmented packets for one association (keyed by packet id).
// A joined packet's SIZE is its data's, which the reassembly keeps within
// 16 bits.
inline uint16_t DefragKey(const Packet& p) { return p.pktId; }
class Defragger : public types::Defragger<Packet> {
 public:
  static_assert(kMaxPacketBytes <= UINT16_MAX);
  std::optional<Packet> Feed(Packet p) {
    auto whole = types::Defragger<Packet>::Feed(std::move(p));
    if (whole) whole->size = uint16_t(whole->data.size());
    return whole;
  }
};

}  // namespace zantor::transport::tuic::v5
