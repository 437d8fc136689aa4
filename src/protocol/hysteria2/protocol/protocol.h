// The Hysteria2 wire codec: the QUIC variable-length integer every length
// uses, the authentication request and response fields of the HTTP/3
// exchange that opens each connection, the head of a TCP stream in both
// directions, and the UDP message carried in one QUIC datagram.
//
// Every length a server announces is checked against its bound before any
// byte is kept, so a hostile server cannot make the client allocate more
// than a few KiB per header.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/h3/qpack.h"
#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::protocol::hysteria2::protocol {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using runtime::Error;
using runtime::Result;

inline constexpr uint64_t kFrameTypeTCPRequest = 0x401;
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;
// The status code of a successful authentication.
inline constexpr int kStatusAuthOK = 233;

inline constexpr std::string_view kHeaderAuth = "Hysteria-Auth";
inline constexpr std::string_view kHeaderCCRX = "Hysteria-CC-RX";
inline constexpr std::string_view kHeaderPadding = "Hysteria-Padding";
inline constexpr std::string_view kHeaderUDP = "Hysteria-UDP";

extern const Error ErrInvalidAddressLength;  // "invalid address length"
extern const Error ErrInvalidMessageLength;  // "invalid message length"
extern const Error ErrInvalidPaddingLength;  // "invalid padding length"

// Writes v at the front of b in its shortest form and returns the byte
// count. A value above 2^62 - 1 has no encoding: that is an error here (no
// length of this protocol comes near it), never a stop of the process.
Result<size_t> VarintPut(std::span<uint8_t> b, uint64_t v);
// The encoded size of v, 0 when it has none.
size_t VarintLen(uint64_t v);
// Reads one variable-length integer (any of its forms) from r.
Result<uint64_t> ReadVarint(runtime::Reader& r);

Error WriteUVariant(runtime::Writer& w, uint64_t v);
Error WriteVString(runtime::Writer& w, std::string_view s);
// A length above kMaxAddressLength fails before the bytes are read.
Result<std::string> ReadVString(runtime::Reader& r);

// Random padding text: a length drawn from [min, max) and characters from
// the 62 letters and digits.
struct Padding {
  size_t min = 0;
  size_t max = 0;
  std::string String() const;
};
inline constexpr Padding kAuthRequestPadding{256, 2048};
inline constexpr Padding kTCPRequestPadding{64, 512};

// The three fields of the authentication request.
void AuthRequestToHeader(platform::h3::Fields& h, std::string_view password, uint64_t rx);

struct AuthResponse {
  bool udpEnabled = false;
  uint64_t rx = 0;  // the server's receive rate in bytes per second
  bool rxAuto = false;
};
AuthResponse AuthResponseFromHeader(const platform::h3::Fields& h);

// The TCP request for address ("host:port") with payload behind it, in one
// buffer so both leave in one write.
Result<Bytes> WriteTCPRequest(std::string_view address, ByteView payload);

struct TCPResponse {
  bool ok = false;
  std::string message;
};
// Reads the response head; read errors pass unchanged.
Result<TCPResponse> ReadTCPResponse(runtime::Reader& r);

// One UDP message. Decoded messages point into the datagram they came from.
struct UDPMessage {
  uint32_t sessionID = 0;
  uint16_t packetID = 0;
  uint8_t fragID = 0;
  uint8_t fragCount = 1;
  std::string_view addr;
  ByteView data;

  size_t HeaderSize() const { return 8 + VarintLen(addr.size()) + addr.size(); }
  size_t Size() const { return HeaderSize() + data.size(); }
  // The whole datagram.
  Result<Bytes> Pack() const;
};
// Fails with the reader's error for a datagram too short for its header, or
// ErrInvalidAddressLength.
Result<UDPMessage> DecodeUDPMessage(ByteView datagram);

// The messages that carry m in datagrams of at most size bytes: m itself
// when it fits, else fragments (views into m's payload) of size minus the
// header each, the last with the rest. A size that leaves no room for data,
// or that would need more than 255 fragments, fails.
Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t size);

// The packet id of a session's n-th packet (n from 1): ids run 1 to 65,534,
// then 0, 1, ...; 65,535 never occurs.
inline uint16_t PacketIDOf(uint32_t n) { return uint16_t(n % 65535); }

}  // namespace zantor::protocol::hysteria2::protocol
