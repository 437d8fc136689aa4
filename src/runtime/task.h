// Background tasks. Go(fn) runs fn on a thread of its own; the task catches
// everything it throws, so no exception ever leaves a task. A task holds
// shared ownership of what it touches and ends by itself on close or cancel;
// nobody joins it (the process exits without waiting for tasks).
//
// Threads are reused: a thread whose task ended waits a while for the next
// one before it exits, so a connection that starts tasks does not pay for a
// new thread each time. What a task captured is destroyed when it ends, not
// when its thread does; per-thread state (random generators, buffer caches)
// outlives a task and must not carry anything a task owns.
#pragma once

#include <cstddef>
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

// The number of tasks started and not yet ended (their captures destroyed).
// Idle threads kept for reuse are not counted. For tests and benchmarks
// that check what a component leaves running.
size_t RunningTasks();

namespace detail {
// Tests: the next n calls of Go fail as if no thread could be started.
void FailNextGoForTesting(int n);
}  // namespace detail

}  // namespace zantor::runtime
