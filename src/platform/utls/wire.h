// Byte-level helpers for TLS messages: a writer that appends big-endian
// integers and length-prefixed blocks, and a reader whose every read is
// bounded by what is left, so a length taken from the peer can never reach
// past the bytes that actually arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zantor::platform::utls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class Builder {
 public:
  Bytes& Out() { return out_; }
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
  }
  void U24(uint32_t v) {
    out_.push_back(uint8_t(v >> 16));
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
  }
  void U32(uint32_t v) {
    U16(uint16_t(v >> 16));
    U16(uint16_t(v));
  }
  void Append(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Append(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

  // Length-prefixed block: call Open(width) and later Close(mark).
  size_t Open(int width) {
    size_t mark = out_.size();
    out_.insert(out_.end(), size_t(width), 0);
    return mark | (size_t(width) << 56);
  }
  void Close(size_t mark) {
    int width = int(mark >> 56);
    size_t pos = mark & ((size_t(1) << 56) - 1);
    size_t len = out_.size() - pos - size_t(width);
    for (int i = 0; i < width; i++) out_[pos + size_t(i)] = uint8_t(len >> (8 * (width - 1 - i)));
  }

 private:
  Bytes out_;
};

// ByteReader over a byte span. Every method returns false when the input is too
// short; once a read failed the reader stays failed.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteView b) : b_(b) {}
  bool U8(uint8_t& v) {
    if (!Need(1)) return false;
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (!Need(2)) return false;
    v = uint16_t(b_[0] << 8 | b_[1]);
    b_ = b_.subspan(2);
    return true;
  }
  bool U24(uint32_t& v) {
    if (!Need(3)) return false;
    v = uint32_t(b_[0]) << 16 | uint32_t(b_[1]) << 8 | b_[2];
    b_ = b_.subspan(3);
    return true;
  }
  bool U32(uint32_t& v) {
    if (!Need(4)) return false;
    v = uint32_t(b_[0]) << 24 | uint32_t(b_[1]) << 16 | uint32_t(b_[2]) << 8 | b_[3];
    b_ = b_.subspan(4);
    return true;
  }
  bool Take(size_t n, ByteView& out) {
    if (!Need(n)) return false;
    out = b_.subspan(0, n);
    b_ = b_.subspan(n);
    return true;
  }
  bool Copy(size_t n, Bytes& out) {
    ByteView v;
    if (!Take(n, v)) return false;
    out.assign(v.begin(), v.end());
    return true;
  }
  // A block with a length prefix of 1, 2 or 3 bytes.
  bool Block(int width, ByteReader& inner) {
    uint32_t n = 0;
    bool ok = width == 1   ? [&] { uint8_t x = 0; bool r = U8(x); n = x; return r; }()
              : width == 2 ? [&] { uint16_t x = 0; bool r = U16(x); n = x; return r; }()
                           : U24(n);
    ByteView v;
    if (!ok || !Take(n, v)) return false;
    inner = ByteReader(v);
    return true;
  }
  bool Empty() const { return !failed_ && b_.empty(); }
  size_t Left() const { return b_.size(); }
  ByteView Rest() const { return b_; }
  bool Failed() const { return failed_; }

 private:
  bool Need(size_t n) {
    if (failed_ || b_.size() < n) {
      failed_ = true;
      return false;
    }
    return true;
  }
  ByteView b_;
  bool failed_ = false;
};

}  // namespace zantor::platform::utls
