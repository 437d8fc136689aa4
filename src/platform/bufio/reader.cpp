/*
 * Buffers reads from an underlying reader, with single-byte reads, one-step unread and a way to
 * take what is buffered. Unread bytes lie between r_ and w_; fill adds more, and an error that
 * came with data waits in err_ until those bytes are consumed.
 */
#include "platform/bufio/reader.h"

#include <algorithm>
#include <cstring>

namespace zantor::platform::bufio {

const Error ErrInvalidUnreadByte = Error::New("bufio: invalid use of UnreadByte");

namespace {
constexpr size_t kMinSize = 16;
}  // namespace

BufReader::BufReader(std::shared_ptr<runtime::Reader> rd, size_t size)
    : rd_(std::move(rd)), buf_(std::max(size, kMinSize)) {}

void BufReader::fill() {
  // Compacting first gives the read all the space not held by unread bytes.
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  IoResult res = rd_->Read(std::span<uint8_t>(buf_).subspan(w_));
  w_ += std::min(res.n, buf_.size() - w_);
  if (res.err) err_ = res.err;
}

IoResult BufReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, Buffered() > 0 ? Error{} : std::exchange(err_, {})};
  if (r_ == w_) {
    if (err_) return {0, std::exchange(err_, {})};
    if (p.size() >= buf_.size()) {
      // Large read with nothing buffered: skip the copy.
      IoResult res = rd_->Read(p);
      if (res.n > 0) {
        lastByte_ = p[res.n - 1];
        // The data goes out now; the next read reports the error.
        if (res.err) err_ = std::exchange(res.err, {});
      }
      return res;
    }
    r_ = w_ = 0;
    fill();
    if (r_ == w_) return {0, std::exchange(err_, {})};
  }
  size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.data() + r_, n);
  r_ += n;
  lastByte_ = p[n - 1];
  return {n, {}};
}

runtime::Result<uint8_t> BufReader::ReadByte() {
  while (r_ == w_) {
    if (err_) {
      lastByte_ = -1;
      return std::exchange(err_, {});
    }
    fill();
    // One empty read without an error ends the wait, so a stalled source cannot spin this loop.
    if (r_ == w_ && !err_) return runtime::ErrNoProgress;
  }
  uint8_t c = buf_[r_++];
  lastByte_ = c;
  return c;
}

Error BufReader::UnreadByte() {
  // With r_ at 0 and bytes buffered, no slot is free in front.
  if (lastByte_ < 0 || (r_ == 0 && w_ > 0)) return ErrInvalidUnreadByte;
  if (r_ > 0) {
    --r_;
  } else {
    w_ = 1;
  }
  buf_[r_] = static_cast<uint8_t>(lastByte_);
  lastByte_ = -1;
  return {};
}

std::span<uint8_t> BufReader::TakeBuffered() {
  // The span points into buf_, so a later fill may overwrite it.
  std::span<uint8_t> out(buf_.data() + r_, w_ - r_);
  r_ = w_;
  lastByte_ = -1;
  return out;
}

}  // namespace zantor::platform::bufio
