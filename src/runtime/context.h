// Context carries cancellation, a deadline and a few values into every
// operation that may block. Handles are cheap to copy; a child ends when its
// parent ends, when it is cancelled or when its deadline passes.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/signal.h"

namespace zantor::runtime {

extern const Error ErrCanceled;                 // "context canceled"
extern const Error ErrContextDeadlineExceeded;  // "context deadline exceeded" (a timeout)

class Context {
 public:
  // A default-constructed Context is Background().
  Context();

  // Fires when the context ends. Never fires for Background().
  const SignalPtr& Done() const;
  // Empty while the context is live; ErrCanceled or ErrContextDeadlineExceeded
  // once it ended.
  Error Err() const;
  // The deadline, or kNoDeadline.
  TimePoint Deadline() const;
  // The value stored under key by WithValue, or null.
  std::shared_ptr<void> Value(const void* key) const;

  template <class T>
  std::shared_ptr<T> ValueAs(const void* key) const {
    return std::static_pointer_cast<T>(Value(key));
  }

  struct Impl;

 private:
  explicit Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
  friend struct ContextAccess;
};

using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);

// AfterFunc runs fn once, as a task of its own, when ctx ends (at once when
// it has ended already). The returned function stops that; it answers true
// when it stopped fn from being started.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace zantor::runtime
