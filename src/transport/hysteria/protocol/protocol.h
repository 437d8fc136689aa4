// The Hysteria (version 1) wire messages: the hellos on the control stream,
// the request and response at the head of every further stream, and the UDP
// message that one QUIC datagram carries, with the splitting of a message
// that does not fit one datagram and the joining of its fragments.
//
// Every integer is big-endian and unpadded; texts are raw bytes behind a
// 16-bit length, so no header can make the reader keep more than 64 KiB.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::transport::hysteria::protocol {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using runtime::Error;
using runtime::Result;

inline constexpr uint8_t kProtocolVersion = 3;
inline constexpr size_t kServerHelloFixed = 19;
inline constexpr size_t kServerResponseFixed = 7;
inline constexpr size_t kUDPMessageHeader = 14;  // without the host

// Application error codes the client closes its connection with.
inline constexpr uint64_t kErrorCodeGeneric = 0;
inline constexpr uint64_t kErrorCodeProtocol = 1;
inline constexpr uint64_t kErrorCodeAuth = 2;

extern const Error ErrInvalidDataLength;  // "invalid data length"

struct ServerHello {
  bool OK = false;
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  std::string Message;
};

struct ServerResponse {
  bool OK = false;
  uint32_t UDPSessionID = 0;
  std::string Message;
};

// Auth bytes longer than 65,535 have no encoding and fail.
Error WriteClientHello(runtime::Writer& w, uint64_t sendBPS, uint64_t recvBPS, ByteView auth);
Result<ServerHello> ReadServerHello(runtime::Reader& r);
Error WriteClientRequest(runtime::Writer& w, bool udp, std::string_view host, uint16_t port);
Result<ServerResponse> ReadServerResponse(runtime::Reader& r);

// The bytes the writers above send (for tests and the hostile-input fuzzing).
Result<Bytes> ClientHelloBytes(uint64_t sendBPS, uint64_t recvBPS, ByteView auth);
Result<Bytes> ClientRequestBytes(bool udp, std::string_view host, uint16_t port);

// One UDP message. An unpacked message's Host and Data point into the
// datagram it was read from.
struct UDPMessage {
  uint32_t SessionID = 0;
  std::string_view Host;
  uint16_t Port = 0;
  uint16_t MsgID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  ByteView Data;

  size_t Size() const { return Host.size() + Data.size() + kUDPMessageHeader; }
  Bytes Pack() const;
};
// Fails with ErrUnexpectedEOF when the datagram ends inside the header, and
// with ErrInvalidDataLength when the data length disagrees with the rest.
Result<UDPMessage> Unpack(ByteView datagram);

// The messages that carry m in datagrams of at most maxSize bytes: m itself
// when it fits, else fragments that view m's data. Fails when the header
// leaves no byte of data or more than 255 fragments would be needed.
Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t maxSize);

// An owned whole message, as the defragger delivers it.
struct OwnedUDPMessage {
  uint32_t SessionID = 0;
  std::string Host;
  uint16_t Port = 0;
  uint16_t MsgID = 0;
  Bytes Data;
};

// Reassembly of one message at a time: a fragment of another message id
// abandons the one being assembled, so the state never holds more than 255
// fragments of one datagram's size. Fed by one task only.
class Defragger {
 public:
  std::optional<OwnedUDPMessage> Feed(const UDPMessage& m);

 private:
  uint16_t msgID_ = 0;
  std::vector<std::optional<Bytes>> frags_;
  uint8_t count_ = 0;
};

// Splits "host:port" ("[v6]:port") and parses the port as a 16-bit decimal.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

}  // namespace zantor::transport::hysteria::protocol
