#include "runtime/task.h"

#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace zantor::runtime {

const Error ErrNoTask = Error::New("cannot start a task", Kinds(ErrorKind::Temporary));

Error Go(std::function<void()> fn) {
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
