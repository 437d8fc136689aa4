// Version 4 of the TUIC command protocol: a token hashed with BLAKE3
// instead of the TLS exporter, a Response on each relay stream, 32-bit
// association ids and packets that always travel whole.
#pragma once

#include <array>
#include <cstdint>

#include "transport/tuic/types/address.h"

namespace zantor::transport::tuic::v4 {

using types::Address;
using types::Bytes;
using types::Error;
using types::Result;

inline constexpr uint8_t kVersion = 0x04;
inline constexpr uint8_t kAuthenticate = 0x00;
inline constexpr uint8_t kConnect = 0x01;
inline constexpr uint8_t kPacket = 0x02;
inline constexpr uint8_t kDissociate = 0x03;
inline constexpr uint8_t kHeartbeat = 0x04;
inline constexpr uint8_t kResponse = 0xFF;
inline constexpr uint8_t kResponseFailed = 0xFF;

struct Packet {
  uint32_t assocId = 0;
  uint16_t len = 0;
  Address addr;
  Bytes data;
};

Bytes EncodeAuthenticate(std::span<const uint8_t, 32> tkn);
// A destination of type "none" has no meaning here; it is written as an
// address all the same (type, bytes, port).
Bytes EncodeConnect(const Address& a);
void AppendPacket(Bytes& out, const Packet& p);
Bytes EncodeDissociate(uint32_t assocId);

Result<Packet> ReadPacketWithHead(const types::CommandHead& head, runtime::Reader& r);
Result<Packet> ReadPacket(runtime::Reader& r);
// The REP byte of a Response (a head of another type fails).
Result<uint8_t> ReadResponseWithHead(const types::CommandHead& head, runtime::Reader& r);
Result<uint8_t> ReadResponse(runtime::Reader& r);

// The token sent for a configured token text: its BLAKE3 hash.
std::array<uint8_t, 32> GenTKN(std::string_view token);

}  // namespace zantor::transport::tuic::v4
