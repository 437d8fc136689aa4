// A pool of idle items of one kind: connections kept open between requests,
// say. Taking and returning never wait: Get hands out the oldest idle item
// (or a new one from the factory, made in the caller's task outside any
// lock), and Put offers an item back, handing it to the evict function
// instead when the pool is full. An optional age limit evicts items that
// stayed idle too long when they are next looked at.
//
// Every idle item reaches evict exactly once: when it is too old, when the
// pool is full, or when the last handle to the pool goes away.
//
//   auto p = pool::New<ConnPtr>(dial, pool::WithAge(15000), pool::WithSize(10),
//                               pool::WithEvict([](ConnPtr c) { c->Close(); }));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::component::pool {

template <class T>
struct Settings {
  std::function<runtime::Result<T>(const runtime::Context&)> factory;
  std::function<void(T)> evict;  // may be empty: idle items are then just dropped
  int64_t maxAge = 0;            // milliseconds; 0 = no limit
  size_t size = 10;
};

// The options, applied in the order given.
inline auto WithAge(int64_t milliseconds) {
  return [milliseconds](auto& s) { s.maxAge = milliseconds; };
}
inline auto WithSize(size_t n) {
  return [n](auto& s) { s.size = n; };
}
template <class F>
auto WithEvict(F evict) {
  return [evict = std::move(evict)](auto& s) { s.evict = evict; };
}

template <class T>
class Pool {
 public:
  using Factory = std::function<runtime::Result<T>(const runtime::Context&)>;

  Pool() = default;
  explicit Pool(Settings<T> s) : p_(std::make_shared<inner>(std::move(s))) {}

  runtime::Result<T> Get() const { return GetContext(runtime::Background()); }

  // The oldest idle item that is not too old (older ones are evicted on the
  // way), else a new one from the factory with ctx; the factory's error is
  // returned unchanged.
  runtime::Result<T> GetContext(const runtime::Context& ctx) const {
    const runtime::TimePoint now = runtime::Now();
    for (;;) {
      std::unique_lock lk(p_->mu);
      if (p_->idle.empty()) break;
      entry e = std::move(p_->idle.front());
      p_->idle.pop_front();
      lk.unlock();
      // Age in whole milliseconds, rounded down.
      auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - e.time).count();
      if (p_->s.maxAge != 0 && age > p_->s.maxAge) {
        p_->evictOne(std::move(e.item));
        continue;
      }
      return std::move(e.item);
    }
    return p_->s.factory(ctx);
  }

  // Stamps item with the current time and keeps it as the newest idle one,
  // or evicts it when the pool is full.
  void Put(T item) const {
    {
      std::lock_guard lk(p_->mu);
      if (p_->idle.size() < p_->s.size) {
        p_->idle.push_back(entry{std::move(item), runtime::Now()});
        return;
      }
    }
    p_->evictOne(std::move(item));
  }

  // Idle items right now (racy by nature; for tests).
  size_t Idle() const {
    std::lock_guard lk(p_->mu);
    return p_->idle.size();
  }

 private:
  struct entry {
    T item;
    runtime::TimePoint time;
  };
  struct inner {
    explicit inner(Settings<T> settings) : s(std::move(settings)) {}
    // The last handle went away: what is still idle is evicted.
    ~inner() {
      for (auto& e : idle) evictOne(std::move(e.item));
    }
    void evictOne(T item) {
      if (s.evict) s.evict(std::move(item));
    }
    Settings<T> s;
    mutable std::mutex mu;
    std::deque<entry> idle;
  };
  std::shared_ptr<inner> p_;
};

// A pool with factory and the options in order; without options it holds at
// most 10 items, of any age, and has no evict function.
template <class T, class... Options>
Pool<T> New(typename Pool<T>::Factory factory, Options&&... options) {
  Settings<T> s;
  s.factory = std::move(factory);
  (options(s), ...);
  return Pool<T>(std::move(s));
}

}  // namespace zantor::component::pool
