/*
 * Implements the varint encoder, the big-endian appenders and the bounds-checked Reader. The
 * append functions choose or check a length, then leave the bit layout to PutVarintWithLen. Reader
 * methods check the remaining length first and move the offset only on success.
 */
#include "platform/quic/wire.h"

#include <fmt/format.h>

namespace zantor::platform::quic {

// Each size loses two bits to the length prefix, so 63 takes one byte and 64 takes two.
size_t VarintLen(uint64_t v) {
  if (v < (uint64_t{1} << 6)) return 1;
  if (v < (uint64_t{1} << 14)) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  if (v <= kMaxVarint) return 8;
  return 0;
}

// Bytes are filled from the last to the first. Since v fits in len, the top two bits of p[0] are
// still clear when the prefix is OR-ed in: 5 on two bytes becomes 40 05.
bool PutVarintWithLen(std::span<uint8_t> p, uint64_t v, size_t len) {
  uint8_t prefix;
  switch (len) {
    case 1: prefix = 0x00; break;
    case 2: prefix = 0x40; break;
    case 4: prefix = 0x80; break;
    case 8: prefix = 0xc0; break;
    default: return false;
  }
  if (p.size() < len || VarintLen(v) == 0 || VarintLen(v) > len) return false;
  for (size_t i = 0; i < len; i++) p[len - 1 - i] = uint8_t(v >> (8 * i));
  p[0] |= prefix;
  return true;
}

// Everything is checked before the resize, so a false return leaves out unchanged.
bool AppendVarintWithLen(Bytes& out, uint64_t v, size_t len) {
  size_t at = out.size();
  if (VarintLen(v) == 0 || VarintLen(v) > len || (len != 1 && len != 2 && len != 4 && len != 8)) return false;
  out.resize(at + len);
  return PutVarintWithLen(std::span<uint8_t>(out).subspan(at), v, len);
}

bool AppendVarint(Bytes& out, uint64_t v) {
  size_t len = VarintLen(v);
  if (len == 0) return false;
  return AppendVarintWithLen(out, v, len);
}

runtime::Error TransportError(TransportErrorCode code, std::string reason, uint64_t frameType) {
  return runtime::Error::WithDetail("quic: " + reason, std::make_shared<TransportErrorDetail>(code, frameType));
}

bool Reader::ReadUint(size_t n, uint64_t& v) {
  if (n == 0 || n > 8 || Len() < n) return false;
  uint64_t x = 0;
  for (size_t i = 0; i < n; i++) x = (x << 8) | b_[off_ + i];
  off_ += n;
  v = x;
  return true;
}

bool Reader::ReadU8(uint8_t& v) {
  uint64_t x;
  if (!ReadUint(1, x)) return false;
  v = uint8_t(x);
  return true;
}

bool Reader::ReadU16(uint16_t& v) {
  uint64_t x;
  if (!ReadUint(2, x)) return false;
  v = uint16_t(x);
  return true;
}

bool Reader::ReadU32(uint32_t& v) {
  uint64_t x;
  if (!ReadUint(4, x)) return false;
  v = uint32_t(x);
  return true;
}

// The top two bits of the first byte give the size as a power of two: 0x40 >> 6 is 1, so two
// bytes. Encodings longer than necessary are accepted.
bool Reader::ReadVarint(uint64_t& v) {
  if (Empty()) return false;
  size_t n = size_t{1} << (b_[off_] >> 6);
  if (Len() < n) return false;
  uint64_t x = b_[off_] & 0x3f;
  for (size_t i = 1; i < n; i++) x = (x << 8) | b_[off_ + i];
  off_ += n;
  v = x;
  return true;
}

bool Reader::ReadBytes(size_t n, ByteView& v) {
  if (Len() < n) return false;
  v = b_.subspan(off_, n);
  off_ += n;
  return true;
}

// The length is compared as 64 bits before it is narrowed to size_t. On a short input the cursor
// goes back before the length, so the whole read can be retried.
bool Reader::ReadVarintBytes(ByteView& v) {
  size_t save = off_;
  uint64_t n;
  if (!ReadVarint(n)) return false;
  if (n > Len()) {
    off_ = save;
    return false;
  }
  return ReadBytes(size_t(n), v);
}

bool Reader::Skip(size_t n) {
  if (Len() < n) return false;
  off_ += n;
  return true;
}

void AppendU8(Bytes& out, uint8_t v) { out.push_back(v); }
void AppendU16(Bytes& out, uint16_t v) { AppendUint(out, v, 2); }
void AppendU32(Bytes& out, uint32_t v) { AppendUint(out, v, 4); }
// Emits the low n bytes of v, highest first; bits above them are dropped.
void AppendUint(Bytes& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; i++) out.push_back(uint8_t(v >> (8 * (n - 1 - i))));
}
void AppendBytes(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace zantor::platform::quic
