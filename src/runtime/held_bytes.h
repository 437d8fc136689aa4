#pragma once

// For tests that bound memory: the bytes the process has allocated and not
// freed. Under a sanitizer its own allocator serves malloc, and mallinfo2
// knows nothing of it (clang 14 defines no __SANITIZE_ADDRESS__, so the
// feature test is the one that tells).

#include <malloc.h>

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZANTOR_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZANTOR_SANITIZER_HEAP 1
#endif
#if defined(ZANTOR_SANITIZER_HEAP)
#include <sanitizer/allocator_interface.h>
#endif

namespace zantor::runtime {

inline size_t HeldBytes() {
#if defined(ZANTOR_SANITIZER_HEAP)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace zantor::runtime
