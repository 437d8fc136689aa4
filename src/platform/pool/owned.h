// Owned: storage from the shared allocator that goes back to it when its
// owner lets it go.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include "platform/pool/pool.h"

namespace zantor::platform::pool {

// For a frame or packet that changes hands (queued by one task, written or
// read by another). Any size works, as Get and Put take any size. Move-only.
class Owned {
 public:
  Owned() = default;
  explicit Owned(size_t size) : s_(Get(size)) {}
  Owned(Owned&& o) noexcept : s_(std::exchange(o.s_, {})) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, {});
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  std::span<uint8_t> Span() const { return s_.Span(); }
  size_t Len() const { return s_.len; }
  // Keeps the first n bytes (n <= Len()).
  void Truncate(size_t n) { s_.len = n < s_.len ? n : s_.len; }

 private:
  void reset() {
    if (s_.cap) (void)Put(s_);
    s_ = {};
  }
  Slice s_;
};

}  // namespace zantor::platform::pool
