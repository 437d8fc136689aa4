#include "runtime/timer.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "runtime/task.h"

namespace zantor::runtime {
namespace {

std::atomic<int> failNextStart{0};

class TimerService;

class TimerImpl final : public Timer, public std::enable_shared_from_this<TimerImpl> {
 public:
  TimerImpl(TimerService* svc, std::function<void()> fn) : svc_(svc), fn_(std::move(fn)) {}
  bool Stop() override;
  bool Reset(Duration d) override;

  TimerService* svc_;
  std::function<void()> fn_;
  // Guarded by the service's mutex.
  bool pending_ = false;
  std::multimap<TimePoint, std::shared_ptr<TimerImpl>>::iterator pos_;
};

class TimerService {
 public:
  static TimerService& Get() {
    // Never destroyed: timers may still be armed while the process exits.
    static TimerService* svc = new TimerService();
    return *svc;
  }

  // Starts the timer thread unless it runs already. The thread is started on
  // first use, not when the service is made, so that a process out of
  // threads learns it as an error instead of an exception out of whatever
  // armed the first timer; once running, it never ends.
  Error Start() {
    if (started_.load(std::memory_order_acquire)) return {};
    std::lock_guard lk(mu_);
    if (started_.load(std::memory_order_relaxed)) return {};
    for (int n = failNextStart.load(); n > 0;) {
      if (failNextStart.compare_exchange_weak(n, n - 1)) return ErrNoTask;
    }
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::system_error& e) {
      return Error::WithCause(std::string("cannot start the timer task: ") + e.what(), ErrNoTask,
                              Kinds(ErrorKind::Temporary));
    } catch (...) {
      return ErrNoTask;
    }
    started_.store(true, std::memory_order_release);
    return {};
  }

  void Arm(const std::shared_ptr<TimerImpl>& t, TimePoint when) {
    // A thread that cannot be started now leaves the timer queued: it fires
    // once a later Arm or StartTimers gets the thread going. Callers that
    // must keep a deadline check StartTimers first.
    (void)Start();
    bool earliest;
    {
      std::lock_guard lk(mu_);
      if (t->pending_) queue_.erase(t->pos_);
      t->pos_ = queue_.emplace(when, t);
      t->pending_ = true;
      earliest = t->pos_ == queue_.begin();
    }
    if (earliest) cv_.notify_one();
  }

  void Wake() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }

  // Waits until no timer is due on the runtime's clock and none is running.
  void Settle() {
    std::unique_lock lk(mu_);
    // Without the thread nothing would ever settle them.
    if (!started_.load(std::memory_order_relaxed)) return;
    cv_.notify_all();
    settled_.wait(lk, [&] { return !running_ && (queue_.empty() || queue_.begin()->first > Now()); });
  }

  bool Disarm(TimerImpl* t) {
    std::lock_guard lk(mu_);
    if (!t->pending_) return false;
    queue_.erase(t->pos_);
    t->pending_ = false;
    return true;
  }

 private:
  TimerService() = default;

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        settled_.notify_all();
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      // Copy the time: the entry may go away while we sleep.
      const TimePoint when = it->first;
      if (when > Now()) {
        settled_.notify_all();
        // A manual clock moves only when the test advances it, which wakes
        // this thread; real time is waited for.
        if (detail::ManualClockInstalled()) {
          cv_.wait(lk);
        } else {
          cv_.wait_until(lk, when);
        }
        continue;
      }
      std::shared_ptr<TimerImpl> t = std::move(it->second);
      queue_.erase(it);
      t->pending_ = false;
      running_ = true;
      lk.unlock();
      try {
        t->fn_();
      } catch (...) {
        // A timer callback must never take the timer thread down.
      }
      t.reset();
      lk.lock();
      running_ = false;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable settled_;
  bool running_ = false;
  std::atomic<bool> started_{false};
  std::multimap<TimePoint, std::shared_ptr<TimerImpl>> queue_;
};

bool TimerImpl::Stop() {
  return svc_->Disarm(this);
}

bool TimerImpl::Reset(Duration d) {
  bool was = svc_->Disarm(this);
  svc_->Arm(shared_from_this(), DeadlineAfter(d));
  return was;
}

}  // namespace

namespace detail {

void WakeTimers() {
  TimerService::Get().Wake();
}

void FailNextTimerStartForTesting(int n) {
  failNextStart.store(n);
}

void SettleTimers() {
  TimerService::Get().Settle();
}

}  // namespace detail

Error StartTimers() {
  return TimerService::Get().Start();
}

TimerPtr AtFunc(TimePoint when, std::function<void()> fn) {
  auto& svc = TimerService::Get();
  auto t = std::make_shared<TimerImpl>(&svc, std::move(fn));
  svc.Arm(t, when);
  return t;
}

TimerPtr AfterFunc(Duration d, std::function<void()> fn) {
  return AtFunc(DeadlineAfter(d), std::move(fn));
}

}  // namespace zantor::runtime
