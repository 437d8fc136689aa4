/*
 * Builds compact JSON by appending to one string, while a stack of open containers decides which
 * call is legal next. Every value passes through beforeValue, which places the comma or uses up
 * the pending key; when no container is open afterwards, the document counts as done. Misuse does
 * not break the call chain: the first error is kept, later calls still run, and Finish returns
 * that error instead of the text. Quoting and UTF-8 checks are handed to jsontext.
 */
#include "platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/jsontext/quote.h"

namespace zantor::platform::json {

using runtime::Error;
using runtime::Result;

// Double attaches this as the cause of its own error, so callers can match it whatever the message
// says.
const Error ErrUnsupportedValue = Error::New("json: unsupported value");

bool IsValidUtf8(std::string_view s) noexcept {
  return jsontext::IsValidUtf8(s);
}

void AppendQuoted(std::string& out, std::string_view s) {
  jsontext::AppendQuoted(out, s);
}

std::string Quote(std::string_view s) {
  return jsontext::Quote(s);
}

bool AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  // Shortest round-trip digits; fixed notation over the range where it stays
  // readable, exponent form outside it; either fits the buffer.
  char buf[48];
  // The magnitude alone picks the notation. Zero is kept out of the exponent branch, and -0.0
  // comes out as "-0".
  double a = std::fabs(d);
  size_t len;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    len = static_cast<size_t>(r.ptr - buf);
    // A one-digit negative exponent is written without its padding zero.
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
      // For 1e-07 the 7 moves over the 0 and the length drops from 5 to 4, giving 1e-7; 1e-10 has
      // no such zero and is left alone.
      buf[len - 2] = buf[len - 1];
      --len;
    }
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    len = static_cast<size_t>(r.ptr - buf);
  }
  out.append(buf, len);
  return true;
}

// ---- Writer ----

void Writer::fail(std::string_view what) {
  // Later errors are often consequences of the first, so only the first is kept.
  if (!err_) err_ = Error::New("json writer: " + std::string(what));
}

// Runs while the stack still shows the parent of the new value. In an object, Key has already
// placed the comma, so only the pending key is used up; in a list the comma is placed here, except
// before the first element.
void Writer::beforeValue() {
  if (stack_.empty()) {
    if (done_) fail("more than one top-level value");
    return;
  }
  if (stack_.back()) {
    if (!afterKey_) fail("object member without a key");
    afterKey_ = false;
    return;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
}

Writer& Writer::BeginObject() {
  // Must come before the push, because it judges this object as a value inside its parent.
  beforeValue();
  out_.push_back('{');
  stack_.push_back(true);
  first_ = true;
  return *this;
}

Writer& Writer::EndObject() {
  if (stack_.empty() || !stack_.back() || afterKey_) {
    fail("object end without a matching begin or with a key left without value");
    return *this;
  }
  out_.push_back('}');
  stack_.pop_back();
  // The parent now holds at least this object, so its next element needs a comma. That is why one
  // flag can serve all nesting levels without being saved on the stack.
  first_ = false;
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::BeginList() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back(false);
  first_ = true;
  return *this;
}

Writer& Writer::EndList() {
  if (stack_.empty() || stack_.back()) {
    fail("list end without a matching begin");
    return *this;
  }
  out_.push_back(']');
  stack_.pop_back();
  first_ = false;
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back() || afterKey_) {
    fail("key outside an object or after another key");
    return *this;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
  AppendQuoted(out_, key);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_.append("null");
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Bool(bool b) {
  beforeValue();
  out_.append(b ? "true" : "false");
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Int(int64_t i) {
  beforeValue();
  // The longest case, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t u) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Double(double d) {
  beforeValue();
  if (!AppendDouble(out_, d)) {
    if (!err_) {
      err_ = Error::WithCause(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : "infinity"),
                              ErrUnsupportedValue);
    }
    out_.append("null");  // keeps the text well-formed; Finish fails anyway
  }
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
  if (stack_.empty()) done_ = true;
  return *this;
}

// Containers recurse through the same public calls, so commas, keys and errors follow the same
// rules as for a caller.
Writer& Writer::Write(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return Null();
    case Kind::Bool:
      return Bool(*v.AsBool());
    case Kind::Number:
      return Double(*v.AsNumber());
    case Kind::Text:
      return String(*v.AsText());
    case Kind::List:
      BeginList();
      for (const Value& e : *v.AsList()) Write(e);
      return EndList();
    case Kind::Map:
      // Map is ordered by std::string comparison, which is byte order.
      BeginObject();
      for (const auto& [k, e] : *v.AsMap()) {
        Key(k);
        Write(e);
      }
      return EndObject();
  }
  return *this;
}

Result<std::string> Writer::Finish() && {
  // Catches a container left open and a writer that was never given a value; an earlier error
  // takes precedence.
  if (!err_ && (!stack_.empty() || !done_)) fail("incomplete value");
  if (err_) return err_;
  return std::move(out_);
}

Result<std::string> Write(const Value& v) {
  Writer w;
  w.Write(v);
  return std::move(w).Finish();
}

}  // namespace zantor::platform::json
