// A private stand-in for the engine's single-flight with cached result,
// with the same call shape (Do returns value, error and whether the outcome
// was shared); the interface table switches to the shared one when it is
// in the tree.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/signal.h"

namespace zantor::component::iface::detail {

template <class T>
class Single {
 public:
  explicit Single(runtime::Duration wait) : wait_(wait) {}

  struct Outcome {
    T val{};
    runtime::Error err;
    bool shared = false;
  };

  Outcome Do(const std::function<std::pair<T, runtime::Error>()>& fn) {
    std::unique_lock lk(mu_);
    if (result_ && runtime::Now() - result_->time < wait_) return {result_->val, result_->err, true};
    result_.reset();
    if (call_) {
      auto c = call_;
      lk.unlock();
      c->done.Wait();
      return {c->val, c->err, true};
    }
    auto c = std::make_shared<Call>();
    call_ = c;
    lk.unlock();
    auto [v, err] = fn();
    c->val = v;
    c->err = err;
    c->done.Fire();
    lk.lock();
    if (call_ == c) {
      call_.reset();
      result_ = Kept{v, err, runtime::Now()};
    }
    return {v, err, false};
  }

  void Reset() {
    std::lock_guard lk(mu_);
    call_.reset();
    result_.reset();
  }

 private:
  struct Call {
    runtime::Signal done;
    T val{};
    runtime::Error err;
  };
  struct Kept {
    T val;
    runtime::Error err;
    runtime::TimePoint time;
  };
  std::mutex mu_;
  const runtime::Duration wait_;
  std::shared_ptr<Call> call_;
  std::optional<Kept> result_;
};

}  // namespace zantor::component::iface::detail
