// Background tasks. Go(fn) runs fn on a thread of its own; the task catches
// everything it throws, so no exception ever leaves a task. A task holds
// shared ownership of what it touches and ends by itself on close or cancel;
// nobody joins it (the process exits without waiting for tasks).
#pragma once

#include <functional>

#include "runtime/error.h"

namespace zantor::runtime {

// "cannot start a task": the system refused a new thread (or the memory for
// one). The error wraps the system's reason and is Temporary.
extern const Error ErrNoTask;

// Go never throws. When no thread can be started, fn does not run and the
// error (ErrNoTask) comes back, so the caller can give up the work it meant
// to hand over: close what fn would have closed, answer its waiters.
[[nodiscard]] Error Go(std::function<void()> fn);

}  // namespace zantor::runtime
