// Writing JSON: compact (no spaces), map keys in byte order, strings escaped
// so the output is safe to embed in HTML and script, in the default style of
// platform/jsontext (" \ and control characters, < > &, U+2028 and U+2029
// escaped; each ill-formed UTF-8 subsequence becomes U+FFFD).
//
// Integers are written as plain decimals. Doubles are written in the shortest
// form that reads back to the same double: plain decimal for magnitudes from
// 1e-6 up to 1e21 (443 not 443.0 or 4.43e2), exponent form outside it (1e+21,
// 1e-7). NaN and infinities have no JSON form and make the writer fail.
//
// This is our own code because no library we use escapes <, > and & and
// orders keys as needed; it is small.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/value.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::platform::json {

// ErrUnsupportedValue: a NaN or infinite number was given to the writer.
extern const runtime::Error ErrUnsupportedValue;

// Appends s as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Appends a double in the form described above; false for NaN and infinities
// (nothing is appended then).
bool AppendDouble(std::string& out, double d);

// True when s is well-formed UTF-8 (no surrogates, nothing above U+10FFFF,
// shortest forms only).
bool IsValidUtf8(std::string_view s) noexcept;

// Writer builds one JSON text. The caller gives the structure; commas and
// colons are placed by the writer. Keys of an object come out in the order
// the caller writes them (an answer record keeps its field order); maps
// written with Write(Value) or SortedMap come out sorted.
//
//   Writer w;
//   w.BeginObject().Key("ok").Bool(false).Key("elapsedMs").Int(12);
//   w.Key("error").BeginObject().Key("code").String("INPUT").EndObject();
//   w.EndObject();
//   auto text = w.Finish();  // Result<std::string>
class Writer {
 public:
  Writer() = default;

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginList();
  Writer& EndList();
  Writer& Key(std::string_view key);

  Writer& Null();
  Writer& Bool(bool b);
  Writer& Int(int64_t i);
  Writer& Uint(uint64_t u);
  Writer& Double(double d);
  Writer& String(std::string_view s);
  Writer& Write(const Value& v);

  // A list of strings, or of anything Put accepts.
  template <class Range>
  Writer& ListOf(const Range& items) {
    BeginList();
    for (const auto& item : items) Put(item);
    return EndList();
  }

  // An object from any map-like range of (key, value) pairs, written in key
  // byte order whatever the container's own order. Values may be strings,
  // numbers, bools, Values, or ranges of those (e.g. header name -> values).
  template <class MapLike>
  Writer& SortedMap(const MapLike& m) {
    std::vector<std::pair<std::string_view, const typename MapLike::mapped_type*>> entries;
    entries.reserve(std::size(m));
    for (const auto& [k, v] : m) entries.emplace_back(std::string_view(k), &v);
    sortEntries(entries);
    BeginObject();
    for (const auto& [k, v] : entries) {
      Key(k);
      Put(*v);
    }
    return EndObject();
  }

  // The text so far; the first error (an unsupported number, or a structure
  // left open or misused) makes Finish fail.
  runtime::Result<std::string> Finish() &&;
  runtime::Error Err() const { return err_; }

 private:
  template <class T>
  void Put(const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
      Write(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      Bool(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      Int(v);
    } else if constexpr (std::is_integral_v<T>) {
      Uint(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      Double(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      String(std::string_view(v));
    } else {
      ListOf(v);
    }
  }

  template <class Entries>
  static void sortEntries(Entries& e) {
    // std::string_view compares bytes as unsigned, i.e. byte order.
    std::sort(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  void beforeValue();
  void fail(std::string_view what);

  // One entry per open container: true for an object.
  std::vector<bool> stack_;
  std::string out_;
  bool first_ = true;      // no element yet in the innermost container
  bool afterKey_ = false;  // a key was written and waits for its value
  bool done_ = false;      // a complete top-level value was written
  runtime::Error err_;
};

// Value to JSON text; fails only for NaN or infinite numbers.
runtime::Result<std::string> Write(const Value& v);

}  // namespace zantor::platform::json
