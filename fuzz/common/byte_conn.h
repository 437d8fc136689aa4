// A connection for fuzz targets: reads hand out the input in pieces of
// varying size (so every reader also meets short reads), then end of
// stream; writes are taken and dropped. Reads after Close fail. It keeps a
// copy of the input, so tasks that outlive one run read nothing freed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "platform/net/conn.h"

namespace fuzzing {

namespace net = zantor::platform::net;

class ByteConn final : public net::Conn {
 public:
  ByteConn(const uint8_t* data, size_t size) : data_(data, data + size) {}

  net::IoResult Read(std::span<uint8_t> p) override {
    std::lock_guard lk(mu_);
    if (closed_) return {0, zantor::runtime::ErrClosed};
    if (p.empty()) return {0, {}};
    if (off_ == data_.size()) return {0, zantor::runtime::ErrEOF};
    // Piece sizes cycle through 1..13 and whole remainders.
    size_t k = std::min(p.size(), data_.size() - off_);
    if (++reads_ % 3 != 0) k = std::min(k, size_t(1 + reads_ % 13));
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
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  net::Error SetReadDeadline(net::TimePoint) override { return {}; }
  net::Error SetWriteDeadline(net::TimePoint) override { return {}; }

  size_t written = 0;

 private:
  std::mutex mu_;
  std::vector<uint8_t> data_;
  size_t off_ = 0, reads_ = 0;
  bool closed_ = false;
};

}  // namespace fuzzing
