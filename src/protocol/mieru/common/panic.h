// A broken internal precondition of the Mieru code: something no input can
// reach (validated configurations never do). It stops the operation by
// throwing, so the fetch boundary, which catches everything, still answers
// instead of the process ending without one.
#pragma once

#include <stdexcept>
#include <string>

namespace zantor::protocol::mieru::common {

class ProgrammingError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] inline void Panic(const std::string& msg) {
  throw ProgrammingError(msg);
}

}  // namespace zantor::protocol::mieru::common
