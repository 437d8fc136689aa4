// A double-ended queue in a power-of-two ring buffer. It grows by doubling
// when full and shrinks by half when a quarter full (never below minCap), and
// a removed element's slot is cleared at once, so the queue never keeps a
// reference to something it no longer holds (the DNS-over-TLS pool relies on
// that to let closed connections go).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace zantor::common::deque {

template <class T>
class Deque {
 public:
  explicit Deque(size_t minCap = 0) : minCap_(minCap) {}

  size_t Len() const { return count_; }
  // The current number of slots (0 or a power of two).
  size_t Cap() const { return buf_.size(); }
  void SetMinCap(size_t n) { minCap_ = n; }

  void PushBack(T v) {
    grow();
    buf_[tail_] = std::move(v);
    tail_ = next(tail_);
    ++count_;
  }

  T PopBack() {
    if (count_ == 0) fail("deque: PopBack() called on empty queue");
    tail_ = prev(tail_);
    T v = std::move(buf_[tail_]);
    buf_[tail_] = T{};
    --count_;
    shrink();
    return v;
  }

  T PopFront() {
    if (count_ == 0) fail("deque: PopFront() called on empty queue");
    T v = std::move(buf_[head_]);
    buf_[head_] = T{};
    head_ = next(head_);
    --count_;
    shrink();
    return v;
  }

  // Exchanges the i-th and j-th elements counted from the front.
  void Swap(size_t i, size_t j) {
    checkIndex(i);
    checkIndex(j);
    std::swap(buf_[(head_ + i) & mask()], buf_[(head_ + j) & mask()]);
  }

 private:
  size_t mask() const { return buf_.size() - 1; }
  size_t next(size_t i) const { return (i + 1) & mask(); }
  size_t prev(size_t i) const { return (i - 1) & mask(); }

  void checkIndex(size_t i) const {
    if (i >= count_) fail(fmt::format("deque: index out of range {} with length {}", i, count_));
  }

  // Misuse is a programming error inside the engine; the pool never reaches
  // it because it checks Len first.
  [[noreturn]] static void fail(const std::string& what) {
    std::fputs(what.c_str(), stderr);
    std::abort();
  }

  void grow() {
    if (count_ != buf_.size()) return;
    if (buf_.empty()) {
      if (minCap_ == 0) minCap_ = 8;
      buf_.resize(minCap_);
      return;
    }
    resize(buf_.size() * 2);
  }

  void shrink() {
    if (buf_.size() > minCap_ && buf_.size() == count_ * 4) resize(count_ * 2);
  }

  void resize(size_t n) {
    std::vector<T> nb(n);
    for (size_t i = 0; i < count_; ++i) nb[i] = std::move(buf_[(head_ + i) & mask()]);
    buf_ = std::move(nb);
    head_ = 0;
    tail_ = count_ & (n - 1);
  }

  std::vector<T> buf_;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t count_ = 0;
  size_t minCap_ = 0;
};

}  // namespace zantor::common::deque
