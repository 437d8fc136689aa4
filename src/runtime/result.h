// Result<T>: a value or an Error. A small type of our own, since the clang
// builds used for fuzzing cannot use libstdc++'s std::expected.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/error.h"

namespace zantor::runtime {

// err_ alone decides the state: ok() looks only at it, and value_ is filled exactly when err_ is
// empty.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "use Error for a result without value");

 public:
  // An empty Error would make ok() true with no value behind it, so callers must pass a real
  // failure.
  Result(const Error& err) : err_(err) { assert(err_ && "Result from an empty Error"); }
  Result(Error&& err) : err_(std::move(err)) { assert(err_ && "Result from an empty Error"); }
  // Error and Result are excluded so that this constructor does not win over the error, copy and
  // move constructors, for example when copying a non-const Result.
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, Error> &&
                                                  !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : value_(std::forward<U>(v)) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  // The Result stays ok() afterwards but holds a moved-from value, so take it once.
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace zantor::runtime
