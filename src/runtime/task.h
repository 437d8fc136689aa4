// Background tasks. Go(fn) runs fn on a thread of its own; the task catches
// everything it throws, so no exception ever leaves a task. A task holds
// shared ownership of what it touches and ends by itself on close or cancel;
// nobody joins it (the process exits without waiting for tasks).
#pragma once

#include <functional>

namespace zantor::runtime {

void Go(std::function<void()> fn);

}  // namespace zantor::runtime
