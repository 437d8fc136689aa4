// Errors as values. An Error is a cheap shared handle: empty means success.
// It carries its full text ("outer: inner" for wrapped errors), an optional
// cause, a set of kinds and an optional typed detail; identity is the handle
// itself, so sentinels are defined once and compared with Is().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zantor::runtime {

// Kinds classify an error independently of its text. They propagate from a
// cause to every error that wraps it.
enum class ErrorKind : uint32_t {
  Timeout = 1u << 0,
  Canceled = 1u << 1,
  Eof = 1u << 2,
  Closed = 1u << 3,
  Certificate = 1u << 4,
  Temporary = 1u << 5,
  ShortBuffer = 1u << 6,
};

// Typed payload an error may carry; find it with As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;

  // A new error with a fixed text.
  static Error New(std::string text, uint32_t kinds = 0);
  // A new error that wraps cause: its text is "msg: <cause text>".
  static Error Wrap(const Error& cause, std::string_view msg, uint32_t kinds = 0);
  // A new error with the given full text that wraps cause (for texts where
  // the cause does not simply follow a colon).
  static Error WithCause(std::string fullText, const Error& cause, uint32_t kinds = 0);
  // A new error carrying a typed detail.
  static Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail,
                          const Error& cause = {}, uint32_t kinds = 0);

  explicit operator bool() const { return rep_ != nullptr; }
  bool Ok() const { return rep_ == nullptr; }

  // The full text; empty for success.
  const std::string& Text() const;
  // The directly wrapped cause (empty when none).
  Error Cause() const;
  // Errors joined by Join().
  const std::vector<Error>& Joined() const;
  // True when this error or anything it wraps has the kind.
  bool HasKind(ErrorKind k) const;
  uint32_t Kinds() const;
  const ErrorDetail* Detail() const;

  bool IsTimeout() const { return HasKind(ErrorKind::Timeout); }

  // Identity: two handles to the same error.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
  friend Error Join(std::vector<Error> errs);
};

constexpr uint32_t operator|(ErrorKind a, ErrorKind b) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b);
}
constexpr uint32_t operator|(uint32_t a, ErrorKind b) {
  return a | static_cast<uint32_t>(b);
}
constexpr uint32_t Kinds(ErrorKind k) {
  return static_cast<uint32_t>(k);
}

// Is reports whether err or anything in its cause chain (or joined list) is
// target.
bool Is(const Error& err, const Error& target);

// As finds the first detail of type T in err's chain.
template <class T>
const T* As(const Error& err);

// Join puts one error per line; empty errors are dropped, and joining nothing
// gives success.
Error Join(std::vector<Error> errs);

// Errors from the operating system, with the errno kept as a detail.
struct ErrnoDetail : ErrorDetail {
  explicit ErrnoDetail(int e) : code(e) {}
  int code;
};
Error ErrnoError(std::string_view op, int err);

template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* d = dynamic_cast<const T*>(err.Detail())) return d;
  if (auto* found = As<T>(err.Cause())) return found;
  for (const auto& j : err.Joined()) {
    if (auto* found = As<T>(j)) return found;
  }
  return nullptr;
}

}  // namespace zantor::runtime
