// Stops the fuzz run on a broken invariant, as a crash libFuzzer keeps.
#pragma once

#include <cstdlib>

namespace fuzzing {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace fuzzing
