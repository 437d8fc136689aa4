// The read contract every stream reader under fuzzing must keep.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>

#include "runtime/io.h"

namespace fuzzing {

// Reads through read(buf) until the first error, at most maxReads times,
// and aborts on a read that breaks the contract: data together with an
// error, neither data nor an error, or more than the buffer holds.
template <class ReadFn>
void ReadUntilError(ReadFn read, std::span<uint8_t> buf, int maxReads = 100000) {
  for (int i = 0; i < maxReads; ++i) {
    zantor::runtime::IoResult r = read(buf);
    if (r.err) {
      if (r.n != 0) std::abort();
      return;
    }
    if (r.n == 0 || r.n > buf.size()) std::abort();
  }
}

}  // namespace fuzzing
