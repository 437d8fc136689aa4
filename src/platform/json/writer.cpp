#include "platform/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zantor::platform::json {

using runtime::Error;
using runtime::Result;

const Error ErrUnsupportedValue = Error::New("json: unsupported value");

namespace {

// ASCII bytes that are written as an escape.
constexpr std::array<bool, 128> kEscape = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

// Eight bytes at a time: most bodies are long runs of plain ASCII, and a
// word test skips them without a branch per byte.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t load8(const unsigned char* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Some byte of v is zero (exact for the word as a whole).
inline bool anyZero(uint64_t v) noexcept {
  return ((v - kOnes) & ~v & kHighs) != 0;
}

inline bool allAscii(uint64_t v) noexcept {
  return (v & kHighs) == 0;
}

// All eight bytes are ASCII and none is written as an escape (see kEscape).
inline bool allPlain(uint64_t v) noexcept {
  if (!allAscii(v)) return false;
  if (((v - kOnes * 0x20) & ~v & kHighs) != 0) return false;  // a control byte
  return !anyZero(v ^ (kOnes * '"')) && !anyZero(v ^ (kOnes * '\\')) && !anyZero(v ^ (kOnes * '<')) &&
         !anyZero(v ^ (kOnes * '>')) && !anyZero(v ^ (kOnes * '&'));
}

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at p (1 to 4 bytes) with its code
// point in cp; or 0 with bad set to the length of the maximal ill-formed
// subpart (at least 1), which becomes one U+FFFD.
inline size_t decodeUtf8(const unsigned char* p, size_t n, size_t& bad, uint32_t& cp) noexcept {
  unsigned b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // shorter forms are overlong
    if (b0 == 0xED) hi = 0x9F;  // U+D800..U+DFFF are surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    bad = 1;  // a continuation byte, C0, C1 or F5..FF
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= n || p[i] < lo || p[i] > hi) {
      bad = i;
      return 0;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

bool IsValidUtf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, bad = 0;
  uint32_t cp = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      while (i + 8 <= n && allAscii(load8(p + i))) i += 8;
      continue;
    }
    size_t len = decodeUtf8(p + i, n - i, bad, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, start = 0, bad = 0;
  uint32_t cp = 0;
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  auto flush = [&](size_t upto) { out.append(s.data() + start, upto - start); };
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      if (!kEscape[c]) {
        ++i;
        while (i + 8 <= n && allPlain(load8(p + i))) i += 8;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        }
      }
      start = ++i;
      continue;
    }
    size_t len = decodeUtf8(p + i, n - i, bad, cp);
    if (len == 0) {
      flush(i);
      out.append(kReplacement);
      start = i += bad;
    } else if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      start = i += len;
    } else {
      i += len;
    }
  }
  flush(n);
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

bool AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  // Shortest round-trip digits; fixed notation over the range where it stays
  // readable, exponent form outside it; either fits the buffer.
  char buf[48];
  double a = std::fabs(d);
  size_t len;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    len = static_cast<size_t>(r.ptr - buf);
    // A one-digit negative exponent is written without its padding zero.
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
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
  if (!err_) err_ = Error::New("json writer: " + std::string(what));
}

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
