// Queue: a small list guarded by a read/write lock.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <vector>

namespace zantor::common::queue {

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity = 0) { items_.reserve(capacity); }

  void Put(T item) {
    std::unique_lock lk(lock_);
    items_.push_back(std::move(item));
  }
  // Removes and returns the first item; an empty queue gives a zero item.
  T Pop() {
    std::unique_lock lk(lock_);
    if (items_.empty()) return T{};
    T first = std::move(items_.front());
    items_.erase(items_.begin());
    return first;
  }
  size_t Len() const {
    std::shared_lock lk(lock_);
    return items_.size();
  }
  std::vector<T> Copy() const {
    std::shared_lock lk(lock_);
    return items_;
  }

 private:
  mutable std::shared_mutex lock_;
  std::vector<T> items_;
};

}  // namespace zantor::common::queue
