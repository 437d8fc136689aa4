/*
 * Reads loosely typed map values into typed fields: it matches keys and tags, converts single
 * values and walks a record's field list. DecodeFields runs the queued expanders to collect the
 * bound fields, finds each one's entry through FindField and calls its decode function, which for
 * plain values ends in one of the Decode methods here. WeakTyping decides which conversions
 * between kinds those methods allow. Failures are gathered as text and returned joined, so one bad
 * field does not stop the next, and fields that decoded well keep their new values even when an
 * error is returned.
 */
#include "common/structure/structure.h"

#include "platform/encoding/base64.h"
#include "runtime/errorf.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

namespace zantor::common::structure {

using platform::json::KindName;

std::string FoldCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = FoldByte(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of different length can never be equal. Bytes
  // outside A to Z, UTF-8 sequences included, must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldByte(a[i]) != FoldByte(b[i])) return false;
  }
  return true;
}

namespace {

// The flags of a tag, after its key, in order; stops early when fn says so.
template <class F>
void ForEachTagFlag(std::string_view tag, F fn) {
  // The text before the first comma is the key and is never passed to fn. For
  // "port,omitempty,remain" fn sees "omitempty", then "remain"; a tag without a comma gives no
  // call.
  size_t comma = tag.find(',');
  while (comma != std::string_view::npos) {
    size_t next = tag.find(',', comma + 1);
    std::string_view flag =
        tag.substr(comma + 1, next == std::string_view::npos ? std::string_view::npos : next - comma - 1);
    if (!fn(flag)) return;
    comma = next;
  }
}

}  // namespace

bool HasTagFlag(std::string_view tag, std::string_view flag) {
  bool found = false;
  // The inner assignment stores the comparison, and its negation stops the walk at the first
  // match.
  ForEachTagFlag(tag, [&](std::string_view f) { return !(found = f == flag); });
  return found;
}

bool RemainTag(std::string_view tag) {
  bool remain = false;
  ForEachTagFlag(tag, [&](std::string_view f) {
    remain = f == "remain";
    // Stops at whichever of the two flags comes first: "x,remain,squash" gives true,
    // "x,squash,remain" gives false.
    return !remain && f != "squash";
  });
  return remain;
}

std::string HyphenRewriter(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

const DecoderSettings& ProxySettings() {
  // A Decoder keeps only a pointer to its settings, so they must outlive it; a function-local
  // static does, and its initialisation is thread-safe.
  static const DecoderSettings s{"proxy", true, HyphenRewriter};
  return s;
}

const DecoderSettings& ObfsSettings() {
  static const DecoderSettings s{"obfs", true, nullptr};
  return s;
}

bool KeyMatches(const DecoderSettings& s, std::string_view dataKey, std::string_view fieldKey) {
  if (dataKey == fieldKey) return true;
  if (!s.KeyRewriter) return EqualFold(dataKey, fieldKey);
  // Both sides are rewritten, so with HyphenRewriter "Skip_Cert" fills a field keyed "skip-cert"
  // and the reverse. Without a rewriter those two stay different keys.
  return EqualFold(s.KeyRewriter(dataKey), s.KeyRewriter(fieldKey));
}

const Value* FindField(const DecoderSettings& s, const platform::json::Map& data, std::string_view fieldKey,
                       std::string* usedKey) {
  auto it = data.find(fieldKey);
  // The scan runs only when the exact key is absent, so an exact entry wins over a variant
  // spelling that stands earlier in the map.
  if (it == data.end()) {
    it = std::find_if(data.begin(), data.end(), [&](const auto& kv) { return KeyMatches(s, kv.first, fieldKey); });
  }
  if (it == data.end()) return nullptr;
  // Reports the key as the map spells it, which DecodeFields needs to strike the entry off its
  // unused set. On a miss usedKey is left untouched.
  if (usedKey) *usedKey = it->first;
  return &it->second;
}

namespace {

std::string DataTypeName(const Value& v) {
  switch (v.kind()) {
    case platform::json::Kind::Bool:
      return "bool";
    case platform::json::Kind::Number:
      return "float64";
    case platform::json::Kind::Text:
      return "string";
    case platform::json::Kind::List:
      return "[]interface {}";
    case platform::json::Kind::Map:
      return "map[string]interface {}";
    default:
      return "nil";
  }
}

// Underscores may stand only between digits, or between a base prefix and
// a digit.
bool UnderscoreOK(std::string_view s) {
  // Holds the class of the last character: '^' at the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else. An underscore needs '0' before it and a digit after
  // it, so "1_000" and "0x_ff" pass while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (FoldByte(s[1]) == 'b' || FoldByte(s[1]) == 'o' || FoldByte(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = FoldByte(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && FoldByte(c) >= 'a' && FoldByte(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Integer text: optional sign (signed fields only), a base prefix (0x, 0o,
// 0b, or a bare leading 0 for octal), underscores as digit separators, and
// a range check for the field's width.
bool ParseIntText(std::string_view s0, bool isSigned, int bits, int64_t* outS, uint64_t* outU,
                  std::string* why) {
  // Quotes the untouched input s0, since s loses its sign and prefix along the way.
  auto fail = [&](const char* what) {
    *why = fmt::format("strconv.Parse{}: parsing \"{}\": {}", isSigned ? "Int" : "Uint", s0, what);
    return false;
  };
  std::string_view s = s0;
  bool neg = false;
  if (isSigned && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("invalid syntax");
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone therefore falls to the octal
    // branch, where 'x' is no digit, and fails; "0" leaves an empty rest there and gives 0.
    if (s.size() >= 3 && FoldByte(s[1]) == 'b')
      base = 2, s.remove_prefix(2);
    else if (s.size() >= 3 && FoldByte(s[1]) == 'o')
      base = 8, s.remove_prefix(2);
    else if (s.size() >= 3 && FoldByte(s[1]) == 'x')
      base = 16, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  unsigned __int128 v = 0;
  // Accumulation stops once v reaches 2^65. That is above every limit checked below, so the number
  // is still reported as out of range, and v cannot overflow its 128 bits however long the text
  // is.
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 65;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (FoldByte(c) >= 'a' && FoldByte(c) <= 'z')
      d = FoldByte(c) - 'a' + 10;
    else
      return fail("invalid syntax");
    // Letters count from 10 to 35, so this one test refuses 'g' in hexadecimal as well as the 8 in
    // "08".
    if (d >= base) return fail("invalid syntax");
    if (v < cap) v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  // Checked on s0, because the rule allows an underscore straight after the base prefix that s no
  // longer has.
  if (underscores && !UnderscoreOK(s0)) return fail("invalid syntax");
  if (isSigned) {
    // The negative side reaches one further: with 8 bits the limit is 128, so "-128" passes and
    // "128" is out of range.
    unsigned __int128 limit = static_cast<unsigned __int128>(1) << (bits - 1);
    if ((!neg && v >= limit) || (neg && v > limit)) return fail("value out of range");
    *outS = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  } else {
    unsigned __int128 limit = (static_cast<unsigned __int128>(1) << bits) - 1;
    if (v > limit) return fail("value out of range");
    *outU = static_cast<uint64_t>(v);
  }
  return true;
}

// Numbers become text: integral values within 2^53 as plain decimals (so a
// numeric password or port stays what the caller wrote), other values in
// the shortest upper-case exponent form.
std::string NumberText(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0) {
    // Negative zero is replaced by 0.0, which would otherwise print as "-0". A port of 8388.0
    // becomes "8388".
    return fmt::format("{:.0f}", d == 0 ? 0.0 : d);
  }
  char buf[64];
  // Reached by fractions and large values: 0.5 gives "5E-01" and 1e21 gives "1E+21".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  for (char& c : s) {
    if (c == 'e') c = 'E';
  }
  if (s == "inf") return "+Inf";
  if (s == "-inf") return "-Inf";
  if (s == "nan") return "NaN";
  return s;
}

}  // namespace

Error Decoder::Unconvertible(const std::string& name, std::string_view target, const Value& data) const {
  return runtime::Errorf("'{}' expected type '{}', got unconvertible type '{}'", name, target,
                         DataTypeName(data));
}

Error Decoder::DecodeBool(const std::string& name, const Value& data, bool& out) const {
  if (const bool* b = data.AsBool()) {
    out = *b;
    return {};
  }
  // Numbers arrive as floats and text never becomes a boolean, weak or not.
  return Unconvertible(name, "bool", data);
}

Error Decoder::DecodeInt(const std::string& name, const Value& data, int bits, int64_t& out) const {
  std::string tname = "int" + std::to_string(bits);
  if (settings_->WeakTyping) {
    if (const double* d = data.AsNumber()) {
      // Drops the fraction toward zero, so 443.9 becomes 443, then saturates at the 64-bit ends,
      // because casting a double that does not fit is undefined. Only text is checked against
      // bits; for numbers the caller cuts the result to the field's width.
      double v = std::trunc(*d);
      if (std::isnan(v))
        out = 0;
      else if (v >= 9223372036854775807.0)
        out = INT64_MAX;
      else if (v <= -9223372036854775808.0)
        out = INT64_MIN;
      else
        out = static_cast<int64_t>(v);
      return {};
    }
    if (const std::string* s = data.AsText()) {
      std::string why;
      uint64_t unused;
      if (!ParseIntText(*s, true, bits, &out, &unused, &why)) {
        return runtime::Errorf("cannot parse '{}' as int: {}", name, why);
      }
      return {};
    }
  }
  return Unconvertible(name, tname, data);
}

Error Decoder::DecodeUint(const std::string& name, const Value& data, int bits, uint64_t& out) const {
  std::string tname = "uint" + std::to_string(bits);
  if (settings_->WeakTyping) {
    if (const double* d = data.AsNumber()) {
      double v = std::trunc(*d);
      // Negative numbers become 0 here, whereas text with a sign fails in ParseIntText.
      if (std::isnan(v) || v <= 0)
        out = 0;
      else if (v >= 18446744073709551615.0)
        out = UINT64_MAX;
      else
        out = static_cast<uint64_t>(v);
      return {};
    }
    if (const std::string* s = data.AsText()) {
      std::string why;
      int64_t unused;
      if (!ParseIntText(*s, false, bits, &unused, &out, &why)) {
        return runtime::Errorf("cannot parse '{}' as int: {}", name, why);
      }
      return {};
    }
  }
  return Unconvertible(name, tname, data);
}

Error Decoder::DecodeFloat(const std::string& name, const Value& data, bool f32, double& out) const {
  if (const double* d = data.AsNumber()) {
    // Passing through float rounds to the precision the field can hold.
    out = f32 ? static_cast<double>(static_cast<float>(*d)) : *d;
    return {};
  }
  if (settings_->WeakTyping) {
    if (const std::string* s = data.AsText()) {
      std::string t = *s;
      t.erase(std::remove(t.begin(), t.end(), '_'), t.end());
      const char* begin = t.c_str();
      char* end = nullptr;
      // strtod and strtof set errno on a range error but never clear it, so an older value would
      // look like a failure.
      errno = 0;
      double v = f32 ? static_cast<double>(std::strtof(begin, &end)) : std::strtod(begin, &end);
      // The C parsers skip leading spaces and stop at the first character they cannot use, so both
      // cases are refused here. Empty text needs its own test, as end would equal begin.
      bool bad = t.empty() || std::isspace(static_cast<unsigned char>(t[0])) || end != begin + t.size();
      if (bad || errno == ERANGE) {
        return runtime::Errorf("cannot parse '{}' as int: strconv.ParseFloat: parsing \"{}\": {}", name, *s,
                               bad ? "invalid syntax" : "value out of range");
      }
      out = v;
      return {};
    }
  }
  return Unconvertible(name, f32 ? "float32" : "float64", data);
}

Error Decoder::DecodeString(const std::string& name, const Value& data, std::string& out) const {
  if (const std::string* s = data.AsText()) {
    out = *s;
    return {};
  }
  if (settings_->WeakTyping) {
    if (const double* d = data.AsNumber()) {
      out = NumberText(*d);
      return {};
    }
  }
  return Unconvertible(name, "string", data);
}

Error Decoder::DecodeBytes(const std::string& name, const Value& data, std::vector<uint8_t>& out,
                           bool& handled) const {
  const std::string* s = data.AsText();
  if (!s) return {};
  // Set before decoding, so that DecodeInto returns a base64 error as final. For other kinds it
  // stays false and the caller goes on to read the value as a list.
  handled = true;
  auto res = platform::encoding::StdBase64.Decode(*s);
  if (!res) return Error::Wrap(res.error(), fmt::format("try decode '{}' by base64 error", name));
  out = std::move(*res);
  return {};
}

Error Decoder::DecodeFields(const std::string& name, const platform::json::Map& data,
                            detail::Collector& c) const {
  std::vector<std::string> errs;
  std::set<std::string, std::less<>> unused;
  for (const auto& [k, v] : data) unused.insert(k);

  // Breadth-first: the record's own fields, then those of each squashed
  // record in the order they were queued.
  while (!c.queue.empty()) {
    detail::Expander next = std::move(c.queue.front());
    // Moved out and popped before the call, because the expander may append further squashed
    // records to this same queue.
    c.queue.pop_front();
    next(c);
  }

  std::set<std::string> unset;
  for (const auto& f : c.fields) {
    std::string_view tag = f.tag;
    size_t comma = tag.find(',');
    std::string key(tag.substr(0, comma));
    if (key == "-") continue;
    if (key.empty()) key = std::string(f.name);
    bool omitempty = HasTagFlag(tag, "omitempty");

    std::string usedKey;
    const Value* value = FindField(*settings_, data, key, &usedKey);
    // Paths and the unset list name the field by its rewritten key when the
    // exact key is not in the map.
    std::string fieldKey = key;
    // usedKey differs when a variant spelling matched and is empty when nothing did, so both cases
    // report the rewritten key.
    if (usedKey != key && settings_->KeyRewriter) fieldKey = settings_->KeyRewriter(key);
    if (!value) {
      if (!omitempty) unset.insert(fieldKey);
      continue;
    }
    // Struck off even if the decode below fails, so a bad entry is not also handed to the remain
    // field.
    unused.erase(usedKey);
    std::string path = name.empty() ? fieldKey : name + "." + fieldKey;
    if (Error e = f.decode(*this, path, *value)) errs.push_back(e.Text());
  }

  if (c.remain && !unused.empty()) {
    platform::json::Map rest;
    // Leftover entries keep the map's own spelling, without the rewriter.
    for (const auto& k : unused) rest.insert_or_assign(k, data.find(k)->second);
    if (Error e = c.remain->decode(*this, name, Value(std::move(rest)))) errs.push_back(e.Text());
  }
  if (!unset.empty()) {
    errs.push_back(fmt::format("'{}' has unset fields: {}", name, fmt::join(unset, ", ")));
  }
  if (!errs.empty()) return Error::New(fmt::format("{}", fmt::join(errs, ",")));
  return {};
}

}  // namespace zantor::common::structure
