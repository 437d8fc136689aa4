// BufReader: a buffered reader over any Reader, for handshakes that read
// ahead (an HTTP answer, an upgrade) and must not lose what they read too
// many. It follows the I/O contract: buffered data first, an error of the
// underlying reader on the call after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/error.h"
#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::platform::bufio {

using runtime::Error;
using runtime::IoResult;

extern const Error ErrInvalidUnreadByte;  // "bufio: invalid use of UnreadByte"

class BufReader final : public runtime::Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit BufReader(std::shared_ptr<runtime::Reader> rd, size_t size = kDefaultSize);

  // Buffered bytes first; with none buffered, one read of the underlying
  // reader (straight into p when p is at least as large as the buffer).
  IoResult Read(std::span<uint8_t> p) override;
  runtime::Result<uint8_t> ReadByte();
  // Steps back over the last byte read; only directly after a read that
  // returned data, else ErrInvalidUnreadByte and nothing changes.
  Error UnreadByte();
  // The bytes buffered and not yet read.
  size_t Buffered() const { return w_ - r_; }
  // Takes every buffered byte out of the reader. The view stays valid until
  // the next read.
  std::span<uint8_t> TakeBuffered();
  const std::shared_ptr<runtime::Reader>& Underlying() const { return rd_; }

 private:
  // One read of the underlying reader into the free part of the buffer.
  void fill();

  std::shared_ptr<runtime::Reader> rd_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
  Error err_;
  int lastByte_ = -1;
};

}  // namespace zantor::platform::bufio
