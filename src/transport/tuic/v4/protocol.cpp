/*
 * Turns commands into bytes and back: a version byte and a type byte, then the body. The encoders
 * build a command in memory without sending it. The readers pull from a Reader and hand its errors
 * back unchanged, so a caller can tell bytes that have not arrived from a wrong command. Each
 * WithHead reader serves callers that have already consumed the head; the plain one reads the head
 * first.
 */
#include "transport/tuic/v4/protocol.h"

#include "platform/crypto/blake3.h"

namespace zantor::transport::tuic::v4 {

Bytes EncodeAuthenticate(std::span<const uint8_t, 32> tkn) {
  Bytes b{kVersion, kAuthenticate};
  b.insert(b.end(), tkn.begin(), tkn.end());
  return b;
}

Bytes EncodeConnect(const Address& a) {
  Bytes b{kVersion, kConnect};
  a.AppendTo(b, false);
  return b;
}

// Appends without clearing out, and writes p.len as given: the caller keeps it equal to
// p.data.size(), since the reader takes exactly that many bytes as data.
void AppendPacket(Bytes& out, const Packet& p) {
  out.push_back(kVersion);
  out.push_back(kPacket);
  types::PutU32(out, p.assocId);
  types::PutU16(out, p.len);
  p.addr.AppendTo(out, false);
  out.insert(out.end(), p.data.begin(), p.data.end());
}

Bytes EncodeDissociate(uint32_t assocId) {
  Bytes b{kVersion, kDissociate};
  types::PutU32(b, assocId);
  return b;
}

Result<Packet> ReadPacketWithHead(const types::CommandHead& head, runtime::Reader& r) {
  if (head.type != kPacket) return types::ErrCommandType(head.type, true);
  Packet p;
  auto id = types::ReadU32(r);
  if (!id) return id.error();
  p.assocId = *id;
  auto len = types::ReadU16(r);
  if (!len) return len.error();
  p.len = *len;
  auto a = types::ReadAddress(r, false);
  if (!a) return a.error();
  p.addr = std::move(*a);
  // The length comes from the peer, but its 16 bits bound this allocation to 65,535 bytes.
  p.data.resize(p.len);
  if (Error e = types::ReadExact(r, p.data)) return e;
  return p;
}

Result<Packet> ReadPacket(runtime::Reader& r) {
  auto h = types::ReadCommandHead(r);
  if (!h) return h.error();
  return ReadPacketWithHead(*h, r);
}

Result<uint8_t> ReadResponseWithHead(const types::CommandHead& head, runtime::Reader& r) {
  // The type and the failure code share the value 0xFF, so 04 FF FF is a Response that reports
  // failure. The code is returned unjudged; comparing it with kResponseFailed is the caller's
  // part.
  if (head.type != kResponse) return types::ErrCommandType(head.type, true);
  return types::ReadU8(r);
}

Result<uint8_t> ReadResponse(runtime::Reader& r) {
  auto h = types::ReadCommandHead(r);
  if (!h) return h.error();
  return ReadResponseWithHead(*h, r);
}

std::array<uint8_t, 32> GenTKN(std::string_view token) {
  auto h = platform::crypto::Blake3Hash(runtime::AsBytes(token), 32);
  std::array<uint8_t, 32> t{};
  std::copy_n(h.begin(), 32, t.begin());
  return t;
}

}  // namespace zantor::transport::tuic::v4
