#include "runtime/task.h"

#include <atomic>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace zantor::runtime {

const Error ErrNoTask = Error::New("cannot start a task", Kinds(ErrorKind::Temporary));

namespace {
std::atomic<int> failNext{0};
}  // namespace

void detail::FailNextGoForTesting(int n) {
  failNext.store(n);
}

Error Go(std::function<void()> fn) {
  for (int n = failNext.load(); n > 0;) {
    if (failNext.compare_exchange_weak(n, n - 1)) return ErrNoTask;
  }
  try {
    std::thread([fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        // The task boundary: a fault inside a task ends that task only.
      }
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return Error::WithCause(std::string("cannot start a task: ") + e.what(), ErrNoTask,
                            Kinds(ErrorKind::Temporary));
  } catch (...) {
    return ErrNoTask;
  }
}

}  // namespace zantor::runtime
