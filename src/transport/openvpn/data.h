// The data channel: each tunnel packet sealed with the keys of key method 2
// and numbered, and each received one opened and checked against a replay
// window. AEAD ciphers (AES-GCM, ChaCha20-Poly1305) or AES-CBC with an
// HMAC; optionally the one-byte compression framing.
#pragma once

#include <memory>
#include <mutex>

#include "transport/openvpn/keymethod.h"
#include "transport/openvpn/packet.h"
#include "transport/openvpn/push.h"

namespace zantor::transport::openvpn {

// OpenVPN's keep-alive message, carried as a data-channel payload.
inline constexpr std::array<uint8_t, 16> kPingPayload = {0x2A, 0x18, 0x7B, 0xF3, 0x64, 0x1E, 0xB4, 0xCB,
                                                         0x07, 0xED, 0x2D, 0x0A, 0x98, 0x1F, 0xC7, 0x48};
bool IsPingPacket(ByteView payload);

// Marker bytes of the compression framing.
inline constexpr uint8_t kLZONoCompress = 0xFA;
inline constexpr uint8_t kLZOCompressed = 0x66;
// The largest packet a compressed payload may expand to.
inline constexpr size_t kMaxDecompressed = 65536;
Result<Bytes> lzo1xDecompressSafe(ByteView payload);

Result<size_t> dataPacketHeaderSize(ByteView packet);
bool isDataChannelAEAD(std::string_view cipher);

class DataChannel {
 public:
  static Result<std::unique_ptr<DataChannel>> New(const KeyMaterial* material, const std::string& cipher,
                                                  const std::string& auth, uint32_t peerID);
  ~DataChannel();

  // Each call uses up one packet id; the send side ends before the 32-bit
  // id would wrap, since the same id must never seal twice under one key.
  Result<Bytes> Encrypt(ByteView payload);
  // May decrypt in place in packet (CBC).
  Result<Bytes> Decrypt(std::span<uint8_t> packet);

  const Bytes& Header() const { return header_; }
  // Tests: the next packet id to send is id + 1.
  void SetSendPacketIDForTesting(uint32_t id);

 private:
  DataChannel() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Bytes header_;
};

}  // namespace zantor::transport::openvpn
