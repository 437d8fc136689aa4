// smux wire format: the 8-byte frame header, the session settings and the
// fixed errors shared by the session, its streams and the write path.
//
// Header (all multi-byte fields little-endian):
//   version u8 | command u8 | payload length u16 | stream id u32
// followed directly by the payload.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/clock.h"
#include "runtime/error.h"

namespace zantor::protocol::smux {

using runtime::Error;

enum Cmd : uint8_t {
  cmdSYN = 0,  // open a stream
  cmdFIN = 1,  // the sender closed the stream
  cmdPSH = 2,  // stream data
  cmdNOP = 3,  // keep-alive
  cmdUPD = 4,  // version 2 window update: consumed u32, window u32
};

inline constexpr size_t headerSize = 8;
inline constexpr size_t updSize = 8;
// The window a new stream may fill before the peer's first window update.
inline constexpr uint32_t initialPeerWindow = 262144;

struct Frame {
  uint8_t ver = 1;
  uint8_t cmd = 0;
  uint32_t sid = 0;
  std::span<const uint8_t> data;
};

struct Header {
  uint8_t ver = 0;
  uint8_t cmd = 0;
  uint16_t length = 0;
  uint32_t sid = 0;
};

void EncodeHeader(std::span<uint8_t, headerSize> out, uint8_t ver, uint8_t cmd, uint16_t length, uint32_t sid);
Header DecodeHeader(std::span<const uint8_t, headerSize> in);
// The UPD payload: bytes the receiver's application consumed, and its window.
std::array<uint8_t, updSize> EncodeUpd(uint32_t consumed, uint32_t window);
void DecodeUpd(std::span<const uint8_t, updSize> in, uint32_t& consumed, uint32_t& window);

struct Config {
  int Version = 1;
  bool KeepAliveDisabled = false;
  runtime::Duration KeepAliveInterval = std::chrono::seconds(10);
  runtime::Duration KeepAliveTimeout = std::chrono::seconds(30);
  int MaxFrameSize = 32768;
  int64_t MaxReceiveBuffer = 4194304;
  int64_t MaxStreamBuffer = 65536;
  // Streams the peer opened that wait for AcceptStream; beyond that each is
  // refused with FIN. 0: every stream the peer opens is refused at once (a
  // side that never accepts).
  int AcceptBacklog = 1024;
};

// The settings of our clients' sessions (the multiplex client, the gost
// relay): keep-alive off, and no stream the server opens is taken (one
// would hold a share of the session's receive budget until it ran out for
// the client's own); the other settings are the defaults.
Config ClientConfig();

// Nothing when the settings are usable, else the first failing check.
Error VerifyConfig(const Config& c);

extern const Error ErrInvalidProtocol;  // "invalid protocol"
extern const Error ErrGoAway;           // "stream id overflows, should start a new connection"
extern const Error ErrTimeout;          // "timeout" (a timeout, temporary)
extern const Error ErrWouldBlock;       // "operation would block on IO" (internal only)
extern const Error ErrConsumed;         // "peer consumed more than sent"
// Operations on a closed session or stream give the shared closed-pipe
// error, ErrClosedPipe of common/net/deadline.

}  // namespace zantor::protocol::smux
