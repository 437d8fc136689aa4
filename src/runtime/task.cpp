#include "runtime/task.h"

#include <thread>

namespace zantor::runtime {

void Go(std::function<void()> fn) {
  std::thread([fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (...) {
      // The task boundary: a fault inside a task ends that task only.
    }
  }).detach();
}

}  // namespace zantor::runtime
