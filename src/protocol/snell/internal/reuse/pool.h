// The session pool of the Snell library's clients (versions 4 and 6): with
// reuse on, a client keeps its server connections ("sessions") after a
// stream on them ends and gives them to the next stream; one session
// carries many streams, one after another, never two at once.
//
// A session type S offers ReuseState() (its atomic state word: idle,
// active, draining, closed) and Close() (state to closed; the connection
// closed once). The pool parks at most 10 sessions, expires one parked for
// more than 180 s (looked at by Take, MoveToPool and an expiry timer every
// 20 s while anything is parked), and counts the drain tasks that read
// away the rest of a stream so that Close can wait for them. The pool
// itself only switches idle to active (Take) and closes sessions; the
// other transitions belong to the session's owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/sync.h"
#include "runtime/timer.h"

namespace zantor::protocol::snell::reuse {

enum State : uint32_t { StateIdle = 0, StateActive = 1, StateDraining = 2, StateClosed = 3 };

inline constexpr size_t kMaxPooled = 10;
inline constexpr std::chrono::seconds kExpiry{180};
inline constexpr std::chrono::seconds kExpiryTick{20};

template <class S>
class Pool : public std::enable_shared_from_this<Pool<S>> {
 public:
  using SessionPtr = std::shared_ptr<S>;

  struct TakeResult {
    SessionPtr session;  // null when none was free
    bool closed = false;
  };

  // Sets the pool up once; a pool never set up parks nothing.
  void Init() {
    std::lock_guard lk(mu_);
    if (setUp_) return;
    entries_.clear();
    setUp_ = true;
  }
  bool IsClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // The oldest idle session that has not expired, switched to active.
  TakeResult Take() {
    std::vector<SessionPtr> collected;
    TakeResult out;
    {
      std::lock_guard lk(mu_);
      out.closed = closed_;
      if (!closed_) sweep(runtime::Now(), collected, &out.session);
    }
    closeAll(collected);
    return out;
  }

  // Parks a session its stream has finished with (state idle or draining;
  // startDrain: the caller starts a drain task for it). A session that is
  // not parked is closed here. True when parked.
  bool MoveToPool(SessionPtr s, State state, bool startDrain) {
    std::vector<SessionPtr> collected;
    bool parked = false, startTimer = false;
    {
      std::lock_guard lk(mu_);
      auto now = runtime::Now();
      if (!closed_) sweep(now, collected, nullptr);
      if (!closed_ && setUp_ && entries_.size() < kMaxPooled) {
        entries_.push_back(entry{s, now});
        if (state == StateDraining && startDrain) drains_.Add(1);
        if (!ticking_) ticking_ = startTimer = true;
        parked = true;
      }
    }
    closeAll(collected);
    if (!parked) s->Close();
    if (startTimer) armTimer();
    return parked;
  }

  // A drain task has ended.
  void DrainDone() { drains_.Done(); }

  // Closes every parked session; the pool stays usable.
  void Reset() {
    std::vector<SessionPtr> taken;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      for (auto& e : entries_) taken.push_back(std::move(e.session));
      entries_.clear();
    }
    closeAll(taken);
  }

  // For good: closes every parked session and waits for the drain tasks
  // (so never from one of them). The close errors joined.
  runtime::Error Close() {
    std::vector<SessionPtr> taken;
    runtime::TimerPtr timer;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      for (auto& e : entries_) taken.push_back(std::move(e.session));
      entries_.clear();
      timer = std::move(timer_);
      ticking_ = false;
    }
    if (timer) timer->Stop();
    std::vector<runtime::Error> errs;
    for (auto& s : taken)
      if (runtime::Error e = s->Close()) errs.push_back(e);
    drains_.Wait();
    return runtime::Join(errs);
  }

  // Parked sessions right now (tests).
  size_t Size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }
  bool Ticking() const {
    std::lock_guard lk(mu_);
    return ticking_;
  }

 private:
  struct entry {
    SessionPtr session;
    runtime::TimePoint time;
  };

  // Under mu_: drops closed entries, collects expired ones for closing and,
  // when take is given, takes the first idle one that switches to active.
  void sweep(runtime::TimePoint now, std::vector<SessionPtr>& collected, SessionPtr* take) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      std::atomic<uint32_t>& st = it->session->ReuseState();
      if (st.load() == StateClosed) {
        it = entries_.erase(it);
        continue;
      }
      if (now - it->time > kExpiry) {
        collected.push_back(std::move(it->session));
        it = entries_.erase(it);
        continue;
      }
      if (take && !*take) {
        uint32_t idle = StateIdle;
        if (st.compare_exchange_strong(idle, StateActive)) {
          *take = std::move(it->session);
          it = entries_.erase(it);
          continue;
        }
      }
      ++it;
    }
  }

  static void closeAll(std::vector<SessionPtr>& ss) {
    for (auto& s : ss) s->Close();
  }

  void armTimer() {
    std::weak_ptr<Pool> weak = this->weak_from_this();
    auto t = runtime::AfterFunc(kExpiryTick, [weak] {
      if (auto p = weak.lock()) p->tick();
    });
    std::lock_guard lk(mu_);
    if (closed_ || !ticking_) {
      t->Stop();
      return;
    }
    timer_ = std::move(t);
  }

  void tick() {
    std::vector<SessionPtr> collected;
    bool again = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        ticking_ = false;
        return;
      }
      sweep(runtime::Now(), collected, nullptr);
      if (entries_.empty()) {
        ticking_ = false;
        timer_.reset();
      } else {
        again = true;
      }
    }
    // Closing a session closes a socket: short enough for the timer thread.
    closeAll(collected);
    if (again) armTimer();
  }

  mutable std::mutex mu_;
  bool closed_ = false, setUp_ = false, ticking_ = false;
  std::deque<entry> entries_;
  runtime::TimerPtr timer_;
  runtime::WaitGroup drains_;
};

}  // namespace zantor::protocol::snell::reuse
