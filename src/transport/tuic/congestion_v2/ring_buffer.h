// A growable ring buffer for the sampler's per-packet states and ack points.
// Steady state never allocates: room only grows (doubling) when a push finds
// the buffer full, and popping keeps the room for the next pushes.
//
// Taking from an empty buffer, or beyond its length, is a bug in the caller.
// It must not take the whole process down with it (the request still owes
// its answer), so the accessors return nullptr / false and latch Misused(),
// which the sender turns into a connection failure.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace zantor::transport::tuic::congestion_v2 {

template <typename T>
class RingBuffer {
 public:
  explicit RingBuffer(size_t room = 0) : buf_(room) {}

  size_t Len() const {
    if (full_) return buf_.size();
    if (tail_ >= head_) return tail_ - head_;
    return buf_.size() - head_ + tail_;
  }
  bool Empty() const { return Len() == 0; }
  size_t Room() const { return buf_.size(); }

  void PushBack(T v) {
    if (full_ || buf_.empty()) grow();
    buf_[tail_] = std::move(v);
    tail_ = (tail_ + 1) % buf_.size();
    if (tail_ == head_) full_ = true;
  }

  T* Front() {
    if (Empty()) return misuse();
    return &buf_[head_];
  }
  T* Back() {
    if (Empty()) return misuse();
    return &buf_[(tail_ + buf_.size() - 1) % buf_.size()];
  }
  T* Offset(size_t i) {
    if (i >= Len()) return misuse();
    return &buf_[(head_ + i) % buf_.size()];
  }
  bool PopFront() {
    if (Empty()) {
      misuse();
      return false;
    }
    buf_[head_] = T{};
    head_ = (head_ + 1) % buf_.size();
    full_ = false;
    return true;
  }
  void Clear() {
    for (size_t i = 0, n = Len(); i < n; ++i) buf_[(head_ + i) % buf_.size()] = T{};
    head_ = tail_ = 0;
    full_ = false;
  }

  bool Misused() const { return misused_; }

 private:
  T* misuse() {
    misused_ = true;
    return nullptr;
  }
  void grow() {
    size_t n = Len();
    std::vector<T> next(buf_.empty() ? 1 : buf_.size() * 2);
    for (size_t i = 0; i < n; ++i) next[i] = std::move(buf_[(head_ + i) % buf_.size()]);
    buf_ = std::move(next);
    head_ = 0;
    tail_ = n % buf_.size();
    full_ = n == buf_.size();
  }

  std::vector<T> buf_;
  size_t head_ = 0;
  size_t tail_ = 0;
  bool full_ = false;
  bool misused_ = false;
};

}  // namespace zantor::transport::tuic::congestion_v2
