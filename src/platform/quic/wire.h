// The QUIC wire primitives: variable-length integers and a cursor over a
// received datagram that checks every length before it hands out bytes, so a
// parser built on it cannot read past what the peer actually sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/io.h"

namespace zantor::platform::quic {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The largest value a variable-length integer holds (2^62 - 1).
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// The encoded size of v (1, 2, 4 or 8); 0 when v exceeds kMaxVarint.
size_t VarintLen(uint64_t v);

// Appends v in its shortest encoding. v above kMaxVarint is a programming
// error reported as false (nothing appended).
bool AppendVarint(Bytes& out, uint64_t v);
// Appends v on exactly len bytes (1, 2, 4 or 8), for lengths patched later;
// false when v does not fit.
bool AppendVarintWithLen(Bytes& out, uint64_t v, size_t len);
// Writes v on exactly len bytes at p; false when it does not fit.
bool PutVarintWithLen(std::span<uint8_t> p, uint64_t v, size_t len);

// The transport error codes a parse failure or a protocol violation maps to
// (RFC 9000 section 20.1).
enum class TransportErrorCode : uint64_t {
  NoError = 0x00,
  InternalError = 0x01,
  ConnectionRefused = 0x02,
  FlowControlError = 0x03,
  StreamLimitError = 0x04,
  StreamStateError = 0x05,
  FinalSizeError = 0x06,
  FrameEncodingError = 0x07,
  TransportParameterError = 0x08,
  ConnectionIdLimitError = 0x09,
  ProtocolViolation = 0x0a,
  InvalidToken = 0x0b,
  ApplicationError = 0x0c,
  CryptoBufferExceeded = 0x0d,
  KeyUpdateError = 0x0e,
  AeadLimitReached = 0x0f,
  NoViablePath = 0x10,
  CryptoErrorBase = 0x100,
};

// The detail a transport-level error carries: the code the connection closes
// with and the frame type that caused it (0 when none).
struct TransportErrorDetail : runtime::ErrorDetail {
  TransportErrorDetail(TransportErrorCode c, uint64_t ft) : code(c), frameType(ft) {}
  TransportErrorCode code;
  uint64_t frameType;
};

// "quic: <reason>" carrying code and frame type.
runtime::Error TransportError(TransportErrorCode code, std::string reason, uint64_t frameType = 0);

// A read cursor over received bytes. Every read checks the remaining length;
// a failed read leaves the cursor where it was and returns false.
class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}

  size_t Len() const { return b_.size() - off_; }
  size_t Offset() const { return off_; }
  bool Empty() const { return Len() == 0; }
  ByteView Rest() const { return b_.subspan(off_); }

  bool ReadU8(uint8_t& v);
  bool ReadU16(uint16_t& v);
  bool ReadU32(uint32_t& v);
  // Big-endian unsigned integer of n (1..8) bytes.
  bool ReadUint(size_t n, uint64_t& v);
  bool ReadVarint(uint64_t& v);
  // n bytes as a view into the input (no copy).
  bool ReadBytes(size_t n, ByteView& v);
  // A varint length then that many bytes.
  bool ReadVarintBytes(ByteView& v);
  bool Skip(size_t n);

 private:
  ByteView b_;
  size_t off_ = 0;
};

// Big-endian appenders.
void AppendU8(Bytes& out, uint8_t v);
void AppendU16(Bytes& out, uint16_t v);
void AppendU32(Bytes& out, uint32_t v);
void AppendUint(Bytes& out, uint64_t v, size_t n);
void AppendBytes(Bytes& out, ByteView b);

}  // namespace zantor::platform::quic
