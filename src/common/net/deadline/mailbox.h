// The one-item mailbox that carries background read results to readers.
// Between operations it holds one item (the idle marker or a cached
// result); it is empty while a background read is in flight or while a
// read holds the item.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/signal.h"

namespace zantor::common::net::deadline {

template <class T>
class mailbox : public std::enable_shared_from_this<mailbox<T>> {
 public:
  // Puts v into the slot (which the caller knows to be empty).
  void Put(T v) {
    {
      std::lock_guard lk(mu_);
      item_ = std::move(v);
    }
    cv_.notify_all();
  }

  bool TryTake(T& out) {
    std::lock_guard lk(mu_);
    if (!item_) return false;
    out = std::move(*item_);
    item_.reset();
    return true;
  }

  // Waits until the slot holds an item that accept(item) takes, or sig is
  // set. True with the item taken; false when the signal came first. When
  // both are ready the item wins, so nothing already read is held back.
  template <class Accept>
  bool TakeOrSignal(T& out, const runtime::SignalPtr& sig, Accept accept) {
    {
      std::lock_guard lk(mu_);
      if (item_ && accept(*item_)) {
        out = std::move(*item_);
        item_.reset();
        return true;
      }
      if (sig->Fired()) return false;
    }
    // Wake this mailbox's waiters when the signal fires. The callback holds
    // the mailbox, since it may run after this call has returned.
    auto id = sig->OnFire([self = this->shared_from_this()] {
      { std::lock_guard lk(self->mu_); }
      self->cv_.notify_all();
    });
    bool got = false;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return (item_ && accept(*item_)) || sig->Fired(); });
      if (item_ && accept(*item_)) {
        out = std::move(*item_);
        item_.reset();
        got = true;
      }
    }
    if (id) sig->RemoveCallback(id);
    return got;
  }

  // Calls f with the slot's item (or null) without taking it.
  template <class F>
  auto Peek(F f) const {
    std::lock_guard lk(mu_);
    return f(item_ ? &*item_ : nullptr);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> item_;
};

}  // namespace zantor::common::net::deadline
