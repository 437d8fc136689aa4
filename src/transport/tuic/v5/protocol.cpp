/*
 * Builds the bytes of commands, parses Packet and Heartbeat, and derives the token that
 * EncodeAuthenticate takes. Encoders write the version and type first and 16-bit fields high byte
 * first. ReadPacket reads that head and passes it to ReadPacketWithHead, which suits callers that
 * have already consumed the head to tell commands apart.
 */
#include "transport/tuic/v5/protocol.h"

#include "runtime/clock.h"

namespace zantor::transport::tuic::v5 {

using types::PutU16;

Bytes EncodeAuthenticate(std::span<const uint8_t, 16> uuid, std::span<const uint8_t, 32> token) {
  Bytes b{kVersion, kAuthenticate};
  b.insert(b.end(), uuid.begin(), uuid.end());
  b.insert(b.end(), token.begin(), token.end());
  return b;
}

Bytes EncodeConnect(const Address& a) {
  Bytes b{kVersion, kConnect};
  a.AppendTo(b);
  return b;
}

// Earlier content of out stays, so commands can be gathered in one buffer.
void AppendPacket(Bytes& out, const Packet& p) {
  out.push_back(kVersion);
  out.push_back(kPacket);
  PutU16(out, p.assocId);
  PutU16(out, p.pktId);
  out.push_back(p.fragTotal);
  out.push_back(p.fragId);
  PutU16(out, p.size);
  p.addr.AppendTo(out);
  out.insert(out.end(), p.data.begin(), p.data.end());
}

Bytes EncodeDissociate(uint16_t assocId) {
  Bytes b{kVersion, kDissociate};
  PutU16(b, assocId);
  return b;
}

Bytes EncodeHeartbeat() {
  return Bytes{kVersion, kHeartbeat};
}

Result<Packet> ReadPacketWithHead(const types::CommandHead& head, runtime::Reader& r) {
  if (head.type != kPacket) return types::ErrCommandType(head.type, false);
  uint8_t fixed[8];
  if (Error e = types::ReadExact(r, fixed)) return e;
  Packet p;
  // The bytes widen to int before the shift, so 0x12 and 0x34 give 0x1234.
  p.assocId = uint16_t(fixed[0] << 8 | fixed[1]);
  p.pktId = uint16_t(fixed[2] << 8 | fixed[3]);
  p.fragTotal = fixed[4];
  p.fragId = fixed[5];
  p.size = uint16_t(fixed[6] << 8 | fixed[7]);
  auto a = types::ReadAddress(r);
  if (!a) return a.error();
  p.addr = std::move(*a);
  // The read fills exactly the span it is given, so data must have its full length first, at most
  // 65,535 bytes.
  p.data.resize(p.size);
  if (Error e = types::ReadExact(r, p.data)) return e;
  return p;
}

Result<Packet> ReadPacket(runtime::Reader& r) {
  auto h = types::ReadCommandHead(r);
  if (!h) return h.error();
  return ReadPacketWithHead(*h, r);
}

// A heartbeat has no body, so checking the type is enough.
Error ReadHeartbeatWithHead(const types::CommandHead& head) {
  if (head.type != kHeartbeat) return types::ErrCommandType(head.type, false);
  return {};
}

Result<std::array<uint8_t, 32>> GenToken(platform::quic::Connection& conn, std::span<const uint8_t, 16> uuid,
                                         std::string_view password) {
  std::string label(uuid.begin(), uuid.end());
  auto km = conn.ExportKeyingMaterial(label, runtime::AsBytes(password), 32);
  if (!km) return km.error();
  // Checked before the copy, which would overrun the 32-byte array if given more.
  if (km->size() != 32) return Error::New("tuic: the TLS exporter gave a token of the wrong size");
  std::array<uint8_t, 32> t{};
  std::copy(km->begin(), km->end(), t.begin());
  return t;
}

}  // namespace zantor::transport::tuic::v5
