/*
 * Converts smux frame headers and window updates to and from their little-endian bytes, and checks
 * session settings before use. Encoding and decoding go through the same byte order helpers, so
 * the host's own order does not matter. The settings check returns at the first failure.
 */
#include "protocol/smux/frame.h"

#include "runtime/io.h"

namespace zantor::protocol::smux {

using runtime::ErrorKind;

const Error ErrInvalidProtocol = Error::New("invalid protocol");
const Error ErrGoAway = Error::New("stream id overflows, should start a new connection");
// Wraps the I/O contract's deadline error, so callers check one sentinel
// whatever the stream kind.
const Error ErrTimeout =
    Error::WithCause("timeout", runtime::detail::DeadlineExceeded(), ErrorKind::Timeout | ErrorKind::Temporary);
const Error ErrWouldBlock = Error::New("operation would block on IO");
const Error ErrConsumed = Error::New("peer consumed more than sent");

namespace {
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  // Widening before the shift matters: a top byte of 0x80 or more, shifted by 24 as a signed int,
  // would not fit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

void EncodeHeader(std::span<uint8_t, headerSize> out, uint8_t ver, uint8_t cmd, uint16_t length, uint32_t sid) {
  out[0] = ver;
  out[1] = cmd;
  put16(&out[2], length);
  put32(&out[4], sid);
}

Header DecodeHeader(std::span<const uint8_t, headerSize> in) {
  Header h;
  h.ver = in[0];
  h.cmd = in[1];
  // Low byte first: 0x00, 0x80 gives 32768.
  h.length = static_cast<uint16_t>(in[2] | in[3] << 8);
  h.sid = get32(&in[4]);
  return h;
}

std::array<uint8_t, updSize> EncodeUpd(uint32_t consumed, uint32_t window) {
  std::array<uint8_t, updSize> out{};
  put32(&out[0], consumed);
  put32(&out[4], window);
  return out;
}

void DecodeUpd(std::span<const uint8_t, updSize> in, uint32_t& consumed, uint32_t& window) {
  consumed = get32(&in[0]);
  window = get32(&in[4]);
}

Config ClientConfig() {
  Config c;
  c.KeepAliveDisabled = true;
  c.AcceptBacklog = 0;
  return c;
}

Error VerifyConfig(const Config& c) {
  if (c.Version != 1 && c.Version != 2) return Error::New("unsupported protocol version");
  // The two durations are checked only while keep-alive is on, so a session without it may leave
  // them at any value.
  if (!c.KeepAliveDisabled) {
    if (c.KeepAliveInterval <= runtime::Duration::zero()) return Error::New("keep-alive interval must be positive");
    if (c.KeepAliveTimeout <= c.KeepAliveInterval)
      return Error::New("keep-alive timeout must be larger than keep-alive interval");
  }
  if (c.MaxFrameSize <= 0) return Error::New("max frame size must be positive");
  // The header's length field has 16 bits; a payload of 65536 would be announced as 0.
  if (c.MaxFrameSize > 65535) return Error::New("max frame size must not be larger than 65535");
  if (c.MaxReceiveBuffer <= 0) return Error::New("max receive buffer must be positive");
  // The limit is the largest signed 32-bit value, though the setting itself is 64 bits wide.
  if (c.MaxReceiveBuffer > 2147483647) return Error::New("max receive buffer cannot be larger than 2147483647");
  if (c.MaxStreamBuffer <= 0) return Error::New("max stream buffer must be positive");
  // Equal sizes pass, which lets one stream use the whole session budget.
  if (c.MaxStreamBuffer > c.MaxReceiveBuffer)
    return Error::New("max stream buffer must not be larger than max receive buffer");
  if (c.AcceptBacklog < 0) return Error::New("accept backlog must not be negative");
  return {};
}

}  // namespace zantor::protocol::smux
