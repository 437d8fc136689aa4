// Atomic values with JSON forms. Each is read and written only through
// atomic operations, so any task may use them without a lock.
//
// The JSON forms are written by hand: they are three tiny grammars, and a
// general JSON library would be heavier than the values themselves.
//
// Callers: the engine's records whose flags, counts and times many tasks
// share and that have a JSON form; the TUIC clients keep their last-activity
// time in a TypedValue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "runtime/error.h"

namespace zantor::common::atomic {

using runtime::Error;

// Wall time as the engine keeps it. The default value (the clock's epoch) is
// "the zero time": its JSON form is "0001-01-01T00:00:00Z", the form an unset
// time has everywhere else in the system.
using Time = std::chrono::system_clock::time_point;

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v) {}
  bool Load() const { return v_.load(); }
  void Store(bool v) { v_.store(v); }
  bool Swap(bool v) { return v_.exchange(v); }
  bool CompareAndSwap(bool old, bool v) { return v_.compare_exchange_strong(old, v); }

  std::string String() const { return Load() ? "true" : "false"; }
  std::string MarshalJSON() const { return String(); }
  // A JSON boolean, or null for false; anything else is an error and leaves
  // the value as it was.
  Error UnmarshalJSON(std::string_view json);

 private:
  std::atomic<bool> v_{false};
};

class Int64 {
 public:
  Int64() = default;
  explicit Int64(int64_t v) : v_(v) {}
  int64_t Load() const { return v_.load(); }
  void Store(int64_t v) { v_.store(v); }
  int64_t Swap(int64_t v) { return v_.exchange(v); }
  // Adds and returns the new value.
  int64_t Add(int64_t d) { return v_.fetch_add(d) + d; }
  bool CompareAndSwap(int64_t old, int64_t v) { return v_.compare_exchange_strong(old, v); }

  std::string String() const { return std::to_string(Load()); }
  std::string MarshalJSON() const { return String(); }
  // A JSON integer that fits 64 bits, or null for 0.
  Error UnmarshalJSON(std::string_view json);

 private:
  std::atomic<int64_t> v_{0};
};

// The JSON text of a time: RFC 3339 in UTC with the fraction's trailing
// zeros dropped, in quotes.
std::string TimeMarshalJSON(Time t);
// Reads a quoted RFC 3339 time (or null, the zero time) into out.
Error TimeUnmarshalJSON(std::string_view json, Time& out);

// An atomically replaceable value of a small trivially copyable type; reads
// as T{} until something is stored.
template <class T>
class TypedValue {
  static_assert(std::is_trivially_copyable_v<T>, "TypedValue holds trivially copyable values");

 public:
  T Load() const { return v_.load(); }
  void Store(T v) { v_.store(v); }
  // Stores v and returns the previous value (T{} when none was stored).
  T Swap(T v) { return v_.exchange(v); }
  bool CompareAndSwap(T old, T v) { return v_.compare_exchange_strong(old, v); }

  std::string MarshalJSON() const requires std::is_same_v<T, Time> { return TimeMarshalJSON(Load()); }
  Error UnmarshalJSON(std::string_view json) requires std::is_same_v<T, Time> {
    Time t;
    Error err = TimeUnmarshalJSON(json, t);
    if (!err) Store(t);
    return err;
  }

 private:
  std::atomic<T> v_{T{}};
};

}  // namespace zantor::common::atomic
