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

#include <chrono>
#include <cstddef>
#include <functional>

#include "runtime/error.h"

namespace zantor::runtime {

// "cannot start a task": the system refused a new thread (or the memory for
// one), or kMaxRunningTasks tasks are running already. The error wraps the
// reason and is Temporary.
extern const Error ErrNoTask;

// The most tasks that run at once in the process. One request through one
// proxy needs a few dozen at its busiest (a session's reader, writer and
// keep-alive, a dial race, parallel DNS queries, a WireGuard device's
// workers): fetches through every kind the interop suites cover stayed
// under 32, and the busiest unit-test process under 150. The tool serves
// one request per process. The cap is a backstop against a component that
// starts a task per event a peer can repeat: such a flood once took every
// process id of the machine in seconds, and here it stops at a few hundred
// threads (their stacks are mostly untouched, some tens of MiB resident)
// with an error the caller must handle.
inline constexpr size_t kMaxRunningTasks = 512;

// Go never throws. When no thread can be started, or kMaxRunningTasks are
// running, fn does not run and the error (ErrNoTask) comes back, so the
// caller can give up the work it meant to hand over: close what fn would
// have closed, answer its waiters.
[[nodiscard]] Error Go(std::function<void()> fn);

// The number of tasks started and not yet ended (their captures destroyed).
// Idle threads kept for reuse are not counted. For tests and benchmarks
// that check what a component leaves running.
size_t RunningTasks();

namespace detail {
// Tests: the next n calls of Go fail as if no thread could be started.
void FailNextGoForTesting(int n);
// Tests: the same for the calls made on this thread only, so that a task
// another test left running cannot take the failure meant for the code
// under test.
void FailNextGoOnThisThreadForTesting(int n);
// Tests: the cap on running tasks (kMaxRunningTasks unless set); returns the
// one it replaces. A test that lowers it puts the old one back.
size_t SetMaxRunningTasksForTesting(size_t n);
// Tests: waits until at most n tasks run, or until the deadline (real time,
// whatever clock the runtime follows); true when they do. A test that must
// know the tasks it caused have ended (and with them, what they would have
// done) waits for the count it saw before.
bool WaitForRunningTasksForTesting(size_t n, std::chrono::steady_clock::time_point deadline);
}  // namespace detail

}  // namespace zantor::runtime
