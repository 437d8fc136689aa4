// A connection for fuzz targets: reads hand out the input in pieces (so
// every reader also meets short reads), then end of stream; writes are
// taken and dropped. Reads after Close fail. By default the pieces vary in
// size; with `maxPiece` every read gives at most that many bytes. It keeps
// a copy of the input, so tasks that outlive one run read nothing freed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "platform/net/conn.h"

namespace fuzzing {

namespace net = zantor::platform::net;

class ByteConn final : public net::Conn {
 public:
  ByteConn(const uint8_t* data, size_t size, size_t maxPiece = 0)
      : data_(data, data + size), maxPiece_(maxPiece) {}
  ByteConn(std::vector<uint8_t> data, size_t maxPiece) : data_(std::move(data)), maxPiece_(maxPiece) {}

  net::IoResult Read(std::span<uint8_t> p) override {
    std::lock_guard lk(mu_);
    if (closed_) return {0, zantor::runtime::ErrClosed};
    if (p.empty()) return {0, {}};
    if (off_ == data_.size()) return {0, zantor::runtime::ErrEOF};
    size_t k = std::min(p.size(), data_.size() - off_);
    if (maxPiece_ != 0)
      k = std::min(k, maxPiece_);
    else if (++reads_ % 3 != 0)  // 1..13 bytes, and every third read all that fits
      k = std::min(k, size_t(1 + reads_ % 13));
    std::memcpy(p.data(), data_.data() + off_, k);
    off_ += k;
    return {k, {}};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu_);
    if (closed_) return {0, zantor::runtime::ErrClosed};
    written += p.size();
    return {p.size(), {}};
  }
  net::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return {};
  }
  // The input bytes not read yet.
  size_t Left() {
    std::lock_guard lk(mu_);
    return data_.size() - off_;
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  net::Error SetReadDeadline(net::TimePoint) override { return {}; }
  net::Error SetWriteDeadline(net::TimePoint) override { return {}; }

  size_t written = 0;

 private:
  std::mutex mu_;
  std::vector<uint8_t> data_;
  size_t maxPiece_;
  size_t off_ = 0, reads_ = 0;
  bool closed_ = false;
};

}  // namespace fuzzing
