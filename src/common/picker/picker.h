// Picker runs several attempts at once, keeps the first success, cancels the
// others through a shared context and remembers the first failure.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/singleflight/singleflight.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace zantor::common::picker {

using runtime::Context;
using runtime::Error;

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
 public:
  using Attempt = std::function<std::pair<T, Error>()>;

  // A picker whose context is parent limited to timeout; that context also
  // ends when the picker cancels it. Attempts take the context from here.
  static std::pair<std::shared_ptr<Picker>, Context> WithTimeout(const Context& parent,
                                                                 runtime::Duration timeout) {
    auto [ctx, cancel] = runtime::WithTimeout(parent, timeout);
    auto p = std::shared_ptr<Picker>(new Picker(ctx, std::move(cancel)));
    return {p, ctx};
  }

  // Starts an attempt as a task of its own. An attempt that throws counts as
  // a failure, so Wait always returns.
  void Go(Attempt attempt) {
    wg_.Add(1);
    if (Error err = start(std::move(attempt))) {
      // No task could be started: the attempt counts as failed.
      {
        std::lock_guard lk(mu_);
        if (!err_) err_ = err;
      }
      wg_.Done();
    }
  }

 private:
  Error start(Attempt attempt) {
    return runtime::Go([self = this->shared_from_this(), attempt = std::move(attempt)] {
      T val{};
      Error err;
      try {
        std::tie(val, err) = attempt();
      } catch (...) {
        err = singleflight::NewPanicError();
      }
      if (err) {
        std::lock_guard lk(self->mu_);
        if (!self->err_) self->err_ = err;
      } else {
        bool first = false;
        {
          std::lock_guard lk(self->mu_);
          if (!self->result_) {
            self->result_ = std::move(val);
            first = true;
          }
        }
        if (first) self->cancel();
      }
      self->wg_.Done();
    });
  }

 public:
  // Waits for every attempt to end, cancels the context, and returns the
  // first success (none when no attempt succeeded).
  std::optional<T> Wait() {
    wg_.Wait();
    cancel();
    std::lock_guard lk(mu_);
    return result_;
  }

  // Cancels the context; harmless after Wait or when called twice.
  void Close() { cancel(); }

  // The first failure, in completion order (empty when none).
  Error Err() {
    std::lock_guard lk(mu_);
    return err_;
  }

  const Context& Ctx() const { return ctx_; }

 private:
  Picker(Context ctx, runtime::CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  void cancel() {
    runtime::CancelFunc fn;
    {
      std::lock_guard lk(mu_);
      fn = std::move(cancel_);
      cancel_ = nullptr;
    }
    if (fn) fn();
  }

  Context ctx_;
  std::mutex mu_;
  runtime::CancelFunc cancel_;
  runtime::WaitGroup wg_;
  std::optional<T> result_;
  Error err_;
};

}  // namespace zantor::common::picker
