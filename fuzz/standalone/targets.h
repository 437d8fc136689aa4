// The table of fuzz targets in the test build's replay binary, written by
// cmake/zantor.cmake (zantor_fuzz_replay): each target's entry point and its
// optional initializer (null when the target has none), renamed from the
// libFuzzer names so that all targets link into one binary.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZantorFuzzTarget {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
  int (*init)(int* argc, char*** argv);
};

// Ends with a row whose name is null.
extern const ZantorFuzzTarget kZantorFuzzTargets[];
