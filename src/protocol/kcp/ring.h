// Growable ring buffer used for the KCP queues. Segments leave from the
// front, so a ring never shifts its contents; n slots hold n - 1 elements.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace zantor::protocol::kcp {

// head_ is the oldest element's slot and tail_ the next free one. Equal indexes mean empty, so one
// slot stays unused to tell a full ring from an empty one.
template <typename T>
class RingBuffer {
 public:
  // With one slot the ring would count as full while empty, and with none the index arithmetic
  // would divide by zero.
  explicit RingBuffer(size_t slots = 64) : elements_(slots < 2 ? 2 : slots) {}

  // When wrapped, 8 slots with head_ 6 and tail_ 2 give 8 + 2 - 6 = 4.
  size_t Len() const { return tail_ >= head_ ? tail_ - head_ : elements_.size() + tail_ - head_; }
  bool IsEmpty() const { return head_ == tail_; }
  bool IsFull() const { return (tail_ + 1) % elements_.size() == head_; }
  size_t Slots() const { return elements_.size(); }
  size_t Head() const { return head_; }

  void Push(T v) {
    // Growing moves tail_, so it must come before the slot is chosen.
    if (IsFull()) grow();
    elements_[tail_] = std::move(v);
    tail_ = (tail_ + 1) % elements_.size();
  }

  bool Pop(T& out) {
    if (IsEmpty()) return false;
    out = std::move(elements_[head_]);
    // Drops whatever the moved-from element may still hold.
    elements_[head_] = T{};
    head_ = (head_ + 1) % elements_.size();
    return true;
  }

  // Oldest element; the ring must not be empty.
  T& Front() { return elements_[head_]; }
  // Needs a non-empty ring. Adding the size first keeps tail_ 0 from underflowing.
  T& Back() { return elements_[(tail_ + elements_.size() - 1) % elements_.size()]; }

  template <typename F>
  void ForEach(F&& fn) {
    for (size_t i = head_; i != tail_; i = (i + 1) % elements_.size()) {
      if (!fn(elements_[i])) return;
    }
  }

  template <typename F>
  void ForEachReverse(F&& fn) {
    size_t n = elements_.size();
    for (size_t i = tail_; i != head_;) {
      // Steps back before reading, because tail_ is one past the newest element.
      i = (i + n - 1) % n;
      if (!fn(elements_[i])) return;
    }
  }

  size_t Discard(size_t k) {
    size_t len = Len();
    if (k >= len) {
      for (auto& e : elements_) e = T{};
      head_ = tail_ = 0;
      return len;
    }
    for (size_t i = 0; i < k; i++) {
      elements_[head_] = T{};
      head_ = (head_ + 1) % elements_.size();
    }
    return k;
  }

 private:
  void grow() {
    size_t n = elements_.size();
    // Gives 5 to 8, 64 to 128, and 1024 to 1024 + 103 = 1127.
    size_t m = n < 8 ? 8 : n < 1024 ? 2 * n : n + (n + 9) / 10;
    std::vector<T> next(m);
    size_t count = 0;
    for (size_t i = head_; i != tail_; i = (i + 1) % n) next[count++] = std::move(elements_[i]);
    elements_ = std::move(next);
    head_ = 0;
    tail_ = count;
  }

  std::vector<T> elements_;
  size_t head_ = 0;
  size_t tail_ = 0;
};

}  // namespace zantor::protocol::kcp
