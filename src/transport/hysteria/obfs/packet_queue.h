// A bounded queue of received packets with the read side of a packet
// connection: Pop waits for a packet, the read deadline or Close, and a
// deadline moved while it waits takes effect at once. Push never waits: a
// full queue drops, so a receiving task is never held up by a slow reader.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "runtime/clock.h"
#include "runtime/io.h"

namespace zantor::transport::hysteria::obfs {

template <class T>
class PacketQueue {
 public:
  explicit PacketQueue(size_t capacity) : cap_(capacity) {}

  // False when the packet was dropped (full or closed).
  bool TryPush(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // ErrClosed once closed (queued packets are dropped then), or
  // ErrDeadlineExceeded.
  runtime::Error Pop(T& out) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return runtime::ErrClosed;
      if (!q_.empty()) break;
      runtime::TimePoint dl = deadline_;
      if (runtime::Now() >= dl) return runtime::ErrDeadlineExceeded;
      ++waiting_;
      runtime::detail::WaitUntil(cv_, lk, dl, [&] { return closed_ || !q_.empty() || deadline_ != dl; });
      --waiting_;
    }
    out = std::move(q_.front());
    q_.pop_front();
    return {};
  }
  void SetDeadline(runtime::TimePoint t) {
    std::lock_guard lk(mu_);
    deadline_ = t == runtime::TimePoint{} ? runtime::kNoDeadline : t;
    cv_.notify_all();
  }
  // True the first time.
  bool Close() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    q_.clear();
    cv_.notify_all();
    return true;
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  // Pops waiting at this moment: a test acts on a waiting reader with it.
  size_t Waiting() const {
    std::lock_guard lk(mu_);
    return waiting_;
  }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  runtime::TimePoint deadline_ = runtime::kNoDeadline;
  bool closed_ = false;
  size_t waiting_ = 0;
};

}  // namespace zantor::transport::hysteria::obfs
