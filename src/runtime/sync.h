// Synchronisation helpers: a bounded closable channel, a wait group and a
// once-guard.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/clock.h"
#include "runtime/context.h"

namespace zantor::runtime {

enum class ChanStatus { Ok, Closed, Timeout, Canceled };

// Chan<T>: a bounded FIFO queue that can be closed. With capacity 0 a send
// completes only when a receiver has taken the value (a rendezvous). After
// Close, sends fail and receivers drain what is queued, then see Closed.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<State>(capacity)) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while the channel is full; Closed when the channel is (or gets)
  // closed before the value is taken in.
  ChanStatus Send(T v, TimePoint deadline = kNoDeadline) { return SendImpl(std::move(v), deadline, nullptr); }
  ChanStatus Send(T v, const Context& ctx) { return SendImpl(std::move(v), kNoDeadline, &ctx); }
  // Never blocks: Timeout when full (or, unbuffered, when nobody waits).
  ChanStatus TrySend(T v) {
    State& s = *s_;
    std::unique_lock lk(s.mu);
    if (s.closed) return ChanStatus::Closed;
    if (s.cap == 0) {
      if (s.waitingReceivers == 0 || !s.q.empty()) return ChanStatus::Timeout;
    } else if (s.q.size() >= s.cap) {
      return ChanStatus::Timeout;
    }
    s.q.push_back(std::move(v));
    ++s.pushed;
    s.cv.notify_all();
    return ChanStatus::Ok;
  }

  ChanStatus Recv(T& out, TimePoint deadline = kNoDeadline) { return RecvImpl(out, deadline, nullptr); }
  ChanStatus Recv(T& out, const Context& ctx) { return RecvImpl(out, kNoDeadline, &ctx); }
  std::optional<T> Recv() {
    T v;
    if (Recv(v) == ChanStatus::Ok) return v;
    return std::nullopt;
  }
  ChanStatus TryRecv(T& out) { return RecvImpl(out, TimePoint::min(), nullptr); }

  // Closes the channel and wakes every waiter; false when already closed.
  bool Close() {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return false;
      s_->closed = true;
    }
    s_->cv.notify_all();
    return true;
  }
  bool Closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }
  size_t Len() const {
    std::lock_guard lk(s_->mu);
    return s_->q.size();
  }

 private:
  struct State {
    explicit State(size_t c) : cap(c) {}
    const size_t cap;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> q;
    bool closed = false;
    uint64_t pushed = 0;
    uint64_t popped = 0;
    int waitingReceivers = 0;
  };

  // Wakes this channel's waiters when ctx ends. The callback holds the state
  // itself, since it may run after this call has returned.
  Signal::CallbackId Watch(const Context* ctx) {
    if (!ctx) return 0;
    return ctx->Done()->OnFire([s = s_] {
      { std::lock_guard lk(s->mu); }
      s->cv.notify_all();
    });
  }
  static void Unwatch(const Context* ctx, Signal::CallbackId id) {
    if (ctx && id) ctx->Done()->RemoveCallback(id);
  }
  static bool Ended(const Context* ctx) { return ctx && ctx->Done()->Fired(); }

  template <class Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lk, TimePoint deadline, const Context* ctx, Pred pred) {
    while (!pred()) {
      if (Ended(ctx)) return false;
      if (deadline == kNoDeadline) {
        s_->cv.wait(lk);
      } else if (!detail::WaitUntil(s_->cv, lk, deadline, [&] { return pred() || Ended(ctx); })) {
        return pred();
      }
    }
    return true;
  }

  ChanStatus SendImpl(T v, TimePoint deadline, const Context* ctx) {
    auto id = Watch(ctx);
    State& s = *s_;
    std::unique_lock lk(s.mu);
    size_t limit = s.cap == 0 ? 1 : s.cap;
    bool ok = WaitFor(lk, deadline, ctx, [&] { return s.closed || s.q.size() < limit; });
    ChanStatus st = ChanStatus::Ok;
    if (s.closed) {
      st = ChanStatus::Closed;
    } else if (!ok) {
      st = Ended(ctx) ? ChanStatus::Canceled : ChanStatus::Timeout;
    } else {
      s.q.push_back(std::move(v));
      uint64_t ticket = ++s.pushed;
      s.cv.notify_all();
      if (s.cap == 0) {
        // Rendezvous: wait until a receiver took this value.
        bool taken = WaitFor(lk, deadline, ctx, [&] { return s.popped >= ticket || s.closed; });
        if (s.popped < ticket) {
          // Nobody took it: withdraw it (an unbuffered channel holds at most
          // this one value).
          if (!s.q.empty()) {
            s.q.pop_back();
            --s.pushed;
          }
          st = s.closed                 ? ChanStatus::Closed
               : (!taken && Ended(ctx)) ? ChanStatus::Canceled
                                        : ChanStatus::Timeout;
        }
      }
    }
    lk.unlock();
    Unwatch(ctx, id);
    return st;
  }

  ChanStatus RecvImpl(T& out, TimePoint deadline, const Context* ctx) {
    auto id = Watch(ctx);
    State& s = *s_;
    std::unique_lock lk(s.mu);
    ++s.waitingReceivers;
    s.cv.notify_all();
    bool ok = deadline == TimePoint::min()
                  ? !s.q.empty() || s.closed
                  : WaitFor(lk, deadline, ctx, [&] { return !s.q.empty() || s.closed; });
    --s.waitingReceivers;
    ChanStatus st;
    if (!s.q.empty()) {
      out = std::move(s.q.front());
      s.q.pop_front();
      ++s.popped;
      s.cv.notify_all();
      st = ChanStatus::Ok;
    } else if (s.closed) {
      st = ChanStatus::Closed;
    } else {
      st = (!ok && Ended(ctx)) ? ChanStatus::Canceled : ChanStatus::Timeout;
    }
    lk.unlock();
    Unwatch(ctx, id);
    return st;
  }

  std::shared_ptr<State> s_;
};

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  // Waits until the count is zero; false when the deadline passed first.
  bool Wait(TimePoint deadline = kNoDeadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// Once runs its function at most once, even when it throws (the throw still
// reaches the first caller) or when called from several threads at once.
class Once {
 public:
  void Do(const std::function<void()>& fn);
  bool Done() const;

 private:
  mutable std::mutex mu_;
  bool done_ = false;
};

}  // namespace zantor::runtime
