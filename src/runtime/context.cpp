#include "runtime/context.h"

#include <atomic>
#include <mutex>

#include "runtime/task.h"
#include "runtime/timer.h"

namespace zantor::runtime {

const Error ErrCanceled = Error::New("context canceled", Kinds(ErrorKind::Canceled));
const Error ErrContextDeadlineExceeded =
    Error::New("context deadline exceeded", ErrorKind::Timeout | ErrorKind::Temporary);

struct Context::Impl : std::enable_shared_from_this<Context::Impl> {
  std::shared_ptr<Impl> parent;
  SignalPtr done;
  bool cancellable = false;  // false for Background: its signal never fires
  TimePoint deadline = kNoDeadline;
  const void* key = nullptr;
  std::shared_ptr<void> value;

  std::mutex mu;
  Error err;
  TimerPtr timer;
  Signal::CallbackId parentCb = 0;

  Error GetErr() {
    if (!cancellable) return {};
    // Value contexts share their parent's signal and error.
    if (!done || (parent && done == parent->done)) return parent ? parent->GetErr() : Error();
    std::lock_guard lk(mu);
    return err;
  }

  void Cancel(const Error& e) {
    TimerPtr t;
    Signal::CallbackId cb;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      t = std::move(timer);
      cb = parentCb;
      parentCb = 0;
    }
    done->Fire();
    if (t) t->Stop();
    if (cb && parent) parent->done->RemoveCallback(cb);
  }
};

namespace {

std::shared_ptr<Context::Impl> BackgroundImpl() {
  static auto* bg = [] {
    auto impl = std::make_shared<Context::Impl>();
    impl->done = NewSignal();
    return new std::shared_ptr<Context::Impl>(impl);
  }();
  return *bg;
}

}  // namespace

struct ContextAccess {
  static const std::shared_ptr<Context::Impl>& Get(const Context& c) { return c.impl_; }
  static Context Make(std::shared_ptr<Context::Impl> impl) { return Context(std::move(impl)); }
};

Context::Context() : impl_(BackgroundImpl()) {}
const SignalPtr& Context::Done() const {
  return impl_->done;
}
Error Context::Err() const {
  return impl_->GetErr();
}
TimePoint Context::Deadline() const {
  return impl_->deadline;
}

std::shared_ptr<void> Context::Value(const void* key) const {
  for (Impl* c = impl_.get(); c; c = c->parent.get()) {
    if (c->key == key && key) return c->value;
  }
  return nullptr;
}

Context Background() {
  return Context();
}

namespace {

std::pair<Context, CancelFunc> NewCancelCtx(const Context& parentCtx, TimePoint deadline) {
  const auto& parent = ContextAccess::Get(parentCtx);
  auto impl = std::make_shared<Context::Impl>();
  impl->parent = parent;
  impl->done = NewSignal();
  impl->cancellable = true;
  impl->deadline = std::min(deadline, parent->deadline);

  std::weak_ptr<Context::Impl> weak = impl;
  if (parent->cancellable) {
    // The callback runs only while the parent fires, so a plain pointer to
    // it is safe and keeps the parent's signal from owning the parent.
    Context::Impl* p = parent.get();
    auto id = parent->done->OnFire([weak, p] {
      if (auto c = weak.lock()) c->Cancel(p->GetErr());
    });
    std::lock_guard lk(impl->mu);
    if (id) impl->parentCb = id;
  }
  // A child whose deadline is not earlier than its parent's ends with the
  // parent; a timer of its own could end it first, with the parent still live.
  if (impl->deadline != kNoDeadline && impl->deadline < parent->deadline && !impl->done->Fired()) {
    if (impl->deadline <= Now()) {
      impl->Cancel(ErrContextDeadlineExceeded);
    } else {
      auto t = AtFunc(impl->deadline, [weak] {
        if (auto c = weak.lock()) c->Cancel(ErrContextDeadlineExceeded);
      });
      std::lock_guard lk(impl->mu);
      if (!impl->err) impl->timer = std::move(t);
    }
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled);
  };
  return {ContextAccess::Make(impl), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewCancelCtx(parent, kNoDeadline);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  return NewCancelCtx(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return NewCancelCtx(parent, DeadlineAfter(timeout));
}

Context WithValue(const Context& parentCtx, const void* key, std::shared_ptr<void> value) {
  const auto& parent = ContextAccess::Get(parentCtx);
  auto impl = std::make_shared<Context::Impl>();
  impl->parent = parent;
  impl->done = parent->done;
  impl->cancellable = parent->cancellable;
  impl->deadline = parent->deadline;
  impl->key = key;
  impl->value = std::move(value);
  return ContextAccess::Make(impl);
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  // A context that can never end never runs fn: the first stop call
  // reports that it kept fn from running, as for any other pending call.
  if (!ContextAccess::Get(ctx)->cancellable) {
    auto pending = std::make_shared<std::atomic<bool>>(true);
    return [pending] { return pending->exchange(false); };
  }
  SignalPtr done = ctx.Done();
  auto id = done->OnFire([fn = std::make_shared<std::function<void()>>(std::move(fn))] {
    if (!Go([fn] { (*fn)(); })) return;
    // Without a task fn runs on the thread that ended the context: an abort
    // (closing a connection a dial waits on) must not be lost.
    try {
      (*fn)();
    } catch (...) {
    }
  });
  if (id == 0) return [] { return false; };
  return [done, id] { return done->RemoveCallback(id); };
}

}  // namespace zantor::runtime
