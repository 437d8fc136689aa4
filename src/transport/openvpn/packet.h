// The packets of the OpenVPN link: the first byte (opcode and key id) that
// every packet carries, the control packet codec, tls-crypt (a static key
// that authenticates and encrypts every control packet), and the 64-entry
// replay window that the data channel and tls-crypt both keep.
//
// Everything here is bytes in, bytes out: no sockets, no clocks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::transport::openvpn {

using runtime::Error;
using runtime::Result;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

enum Opcode : uint8_t {
  P_CONTROL_HARD_RESET_CLIENT_V1 = 1,
  P_CONTROL_HARD_RESET_SERVER_V1 = 2,
  P_CONTROL_SOFT_RESET_V1 = 3,
  P_CONTROL_V1 = 4,
  P_ACK_V1 = 5,
  P_DATA_V1 = 6,
  P_CONTROL_HARD_RESET_CLIENT_V2 = 7,
  P_CONTROL_HARD_RESET_SERVER_V2 = 8,
  P_DATA_V2 = 9,
  P_CONTROL_HARD_RESET_CLIENT_V3 = 10,
  P_CONTROL_WKC_V1 = 11,
};

std::string_view OpcodeString(uint8_t op);
bool IsControl(uint8_t op);
bool HasMessageID(uint8_t op);
inline uint8_t opcodeKeyID(uint8_t op, uint8_t keyID) { return uint8_t(op << 3 | (keyID & 7)); }
inline std::pair<uint8_t, uint8_t> parseOpcodeKeyID(uint8_t b) { return {uint8_t(b >> 3), uint8_t(b & 7)}; }

using SessionID = std::array<uint8_t, 8>;
SessionID NewSessionID();
inline bool IsZero(const SessionID& s) {
  for (uint8_t b : s)
    if (b) return false;
  return true;
}

struct ControlPacket {
  uint8_t Opcode = 0;
  uint8_t KeyID = 0;
  SessionID LocalSession{};
  std::vector<uint32_t> AckIDs;
  SessionID AckRemoteSession{};
  uint32_t MessageID = 0;
  Bytes Payload;
};

class TLSCrypt;

// The body: ack count, ack ids, ack remote session, message id, payload.
Result<Bytes> EncodePlain(const ControlPacket& p);
// A whole packet; with tls-crypt the body is wrapped under packetID and time.
Result<Bytes> Encode(const ControlPacket& p, const TLSCrypt* crypt, uint32_t packetID, uint32_t time);

struct DecodedControl {
  ControlPacket packet;
  uint32_t packetID = 0;  // tls-crypt only
  uint32_t time = 0;      // tls-crypt only
};
Error DecodeControlPlain(uint8_t opcode, ByteView body, ControlPacket& out);
Result<DecodedControl> DecodeControlPacket(const TLSCrypt* crypt, ByteView packet);

// Bit i of the window stands for packet id highest - i. Ids more than 63
// below the highest are refused as replays.
class ReplayWindow {
 public:
  // Accepts x once; false for a replay or an id too old to tell.
  bool Accept(uint32_t x);

 private:
  uint32_t highest_ = 0;
  uint64_t window_ = 0;
  bool seen_ = false;
};

// The text of an OpenVPN static key (hexadecimal lines between marker
// lines): 256 bytes.
Result<Bytes> DecodeStaticKey(std::string_view text);

class TLSCrypt {
 public:
  static constexpr size_t kHeaderSize = 9;
  static constexpr size_t kOverhead = 4 + 4 + 32;  // packet id, time, tag

  static Result<TLSCrypt> New(ByteView key, bool client);
  Result<Bytes> Wrap(ByteView header, uint32_t packetID, uint32_t time, ByteView body) const;

  struct Unwrapped {
    Bytes header;
    uint32_t packetID = 0;
    uint32_t time = 0;
    Bytes body;
  };
  Result<Unwrapped> Unwrap(ByteView packet) const;

 private:
  std::array<uint8_t, 32> encryptCipherKey_{}, encryptHMACKey_{}, decryptCipherKey_{}, decryptHMACKey_{};
};

// White space removed at both ends (the configuration's and the push
// reply's texts).
std::string_view TrimSpace(std::string_view s);

// Big-endian helpers shared by the codecs of this package.
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void putBE32(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

}  // namespace zantor::transport::openvpn
