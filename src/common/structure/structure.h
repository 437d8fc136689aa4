// The option decoder: fills a typed option record from a loosely typed
// key/value map (the request's proxy map, or a plug-in's options).
//
// A record describes its fields once, in a table returned by a static
// Fields() function:
//
//   struct HttpOption {
//     BasicOption Basic;
//     std::string Server;
//     int Port = 0;
//     static auto Fields() {
//       using structure::Field;
//       return structure::FieldList<HttpOption>{
//           structure::Squash(&HttpOption::Basic),
//           Field("server", &HttpOption::Server),
//           Field("port", &HttpOption::Port),
//       };
//     }
//   };
//
// Tag texts are key[,flag]...: key "-" never decodes the field, "omitempty"
// lets the key be absent, "squash" treats a record field's fields as the
// enclosing record's, "remain" collects the entries no field used.
//
// Key matching: the exact key first; otherwise, after the decoder's key
// rewriter, a case-insensitive match. Case folding is ASCII-only and is the
// same function the fetch command uses when it looks for guarded keys, so
// every key this decoder could match to a guarded option is one the command
// also recognises.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

#include "platform/json/value.h"
#include "runtime/error.h"
#include "runtime/errorf.h"

namespace zantor::common::structure {

using platform::json::Value;
using runtime::Error;

// ASCII case folding of one byte and of a whole text.
inline char FoldByte(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string FoldCase(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// Replaces every "_" by "-".
std::string HyphenRewriter(std::string_view key);

struct DecoderSettings {
  std::string Tag;
  bool WeakTyping = false;
  std::function<std::string(std::string_view)> KeyRewriter;
};

// The proxy parser's settings ("proxy", weak typing, underscores as hyphens)
// and the plug-in options' settings ("obfs", weak typing, no rewriter).
const DecoderSettings& ProxySettings();
const DecoderSettings& ObfsSettings();

// The decoder's key matching, for callers that must judge a map exactly as
// the decoder will read it (the fetch command's checks of guarded keys).
// KeyMatches: whether the map key dataKey can fill the field keyed
// fieldKey: the same key, or equal without regard to case once both went
// through the settings' rewriter. FindField: the entry the decoder reads for
// that field: the exact key first, else the first matching key in the
// map's order; null when there is none (usedKey, when given, gets its key).
bool KeyMatches(const DecoderSettings& s, std::string_view dataKey, std::string_view fieldKey);
const Value* FindField(const DecoderSettings& s, const platform::json::Map& data, std::string_view fieldKey,
                       std::string* usedKey = nullptr);

class Decoder;

namespace detail {

struct Bound {
  std::string_view tag;
  std::string_view name;
  std::function<Error(const Decoder&, const std::string& path, const Value& data)> decode;
};

struct Collector;
using Expander = std::function<void(Collector&)>;

struct Collector {
  std::deque<Expander> queue;
  std::vector<Bound> fields;
  std::optional<Bound> remain;
};

}  // namespace detail

// One key a record decodes: its name, whether a map must hold it (no
// "omitempty"), and the keys of the record it holds (alone, optional, in a
// list or in a map by name). For the checks that keep what is written about
// the keys in step with the records.
struct KeyInfo {
  std::string key;
  bool required = false;
  std::vector<KeyInfo> nested;
};

// The keys a field adds to its record's list (a squashed record: all of its
// own; any other field: the nested keys of its one entry).
using KeyLister = void (*)(std::vector<KeyInfo>&);

// One entry of a record's field table.
template <class R>
struct FieldSpec {
  std::string_view tag;
  std::string_view name;
  bool squash = false;
  std::function<void(R&, detail::Collector&)> bind;
  KeyLister keys = nullptr;
};

template <class R>
using FieldList = std::vector<FieldSpec<R>>;

// Types that read themselves from text, such as the address-family
// preference: found through an UnmarshalText(text, T*) overload.
template <class T>
concept TextUnmarshaler = requires(std::string_view s, T* t) {
  { UnmarshalText(s, t) } -> std::same_as<Error>;
};

template <class T>
concept Record = requires {
  T::Fields();
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
std::string TypeName();

// Whether a field's tag carries flag ("omitempty", "squash", "remain").
bool HasTagFlag(std::string_view tag, std::string_view flag);
// Whether the field collects the entries no other field used: "remain",
// unless "squash" comes first (the first of the two decides).
bool RemainTag(std::string_view tag);

// Every key the decoder reads into a T, in the order of its field table
// (squashed records where they stand). A "remain" field reads no key of its
// own and is not listed.
template <Record T>
std::vector<KeyInfo> Keys();

namespace detail {
template <class M>
void NestedKeys(std::vector<KeyInfo>& out) {
  if constexpr (IsOptional<M>::value || IsVector<M>::value) {
    NestedKeys<typename M::value_type>(out);
  } else if constexpr (IsStringMap<M>::value) {
    NestedKeys<typename M::mapped_type>(out);
  } else if constexpr (Record<M>) {
    out = Keys<M>();
  }
}
template <class M>
void SquashedKeys(std::vector<KeyInfo>& out) {
  for (auto& k : Keys<M>()) out.push_back(std::move(k));
}
}  // namespace detail

class Decoder {
 public:
  explicit Decoder(const DecoderSettings& settings) : settings_(&settings) {}
  const DecoderSettings& Settings() const { return *settings_; }

  // Fills *dst from src. dst keeps its values for absent keys, so callers set
  // defaults first.
  template <Record T>
  Error Decode(const platform::json::Map& src, T* dst) const {
    if (!dst) return Error::New("decode must recive a ptr struct");
    return DecodeStructFromMap(std::string(), src, *dst);
  }

  // Decodes one value into a target of any supported type.
  template <class T>
  Error DecodeInto(const std::string& name, const Value& data, T& target) const;

 private:
  template <class T>
  Error DecodeStructFromMap(const std::string& name, const platform::json::Map& data, T& target) const;
  Error DecodeFields(const std::string& name, const platform::json::Map& data, detail::Collector& c) const;

  Error DecodeBool(const std::string& name, const Value& data, bool& out) const;
  Error DecodeInt(const std::string& name, const Value& data, int bits, int64_t& out) const;
  Error DecodeUint(const std::string& name, const Value& data, int bits, uint64_t& out) const;
  Error DecodeFloat(const std::string& name, const Value& data, bool f32, double& out) const;
  Error DecodeString(const std::string& name, const Value& data, std::string& out) const;
  Error DecodeBytes(const std::string& name, const Value& data, std::vector<uint8_t>& out,
                    bool& handled) const;
  Error Unconvertible(const std::string& name, std::string_view target, const Value& data) const;

  const DecoderSettings* settings_;
};

inline Decoder NewDecoder(const DecoderSettings& settings) {
  return Decoder(settings);
}

// Builders for field tables.
template <class R, class M>
FieldSpec<R> Field(std::string_view tag, M R::*member, std::string_view declaredName = {}) {
  FieldSpec<R> f;
  f.tag = tag;
  f.name = declaredName;
  f.keys = &detail::NestedKeys<M>;
  f.bind = [tag, declaredName, member](R& obj, detail::Collector& c) {
    M* target = &(obj.*member);
    detail::Bound b{tag, declaredName,
                    [target](const Decoder& d, const std::string& path, const Value& data) {
                      return d.DecodeInto(path, data, *target);
                    }};
    if (RemainTag(tag)) {
      c.remain = std::move(b);
    } else {
      c.fields.push_back(std::move(b));
    }
  };
  return f;
}

// What null means to a checked field. KeepDefault: what it means to every
// other field, the member keeps its value unchecked. Zero: null is T's zero
// value and must pass the check like any other; a member whose check
// passes it still keeps its value. A rule that refuses the zero value (a
// port of 0, an empty server) would otherwise be passed by a null, which
// leaves the member at that same zero.
enum class NullIs { KeepDefault, Zero };

// A field whose value must pass a check before it is stored: the data is
// decoded into a T by the decoder's rules for T (T may be wider than the
// member, so the check sees a number before it is cut to the member's
// width), then check (path name, value) gives an error or nothing; only a
// value that passes reaches the member. The error is recorded as the
// field's own. canonical, when given, turns a value that passed into the
// form the member keeps (one spelling of several that mean the same).
template <class T, class R, class M>
FieldSpec<R> CheckedField(std::string_view tag, M R::*member,
                          Error (*check)(const std::string& path, const T& v),
                          NullIs null = NullIs::KeepDefault, void (*canonical)(T& v) = nullptr) {
  FieldSpec<R> f;
  f.tag = tag;
  f.keys = &detail::NestedKeys<M>;
  f.bind = [tag, member, check, null, canonical](R& obj, detail::Collector& c) {
    M* target = &(obj.*member);
    detail::Bound b{
        tag,
        {},
        [target, check, null, canonical](const Decoder& d, const std::string& path, const Value& data) {
          if (data.IsNull()) return null == NullIs::Zero ? check(path, T{}) : Error();
          T v{};
          if (Error e = d.DecodeInto(path, data, v)) return e;
          if (Error e = check(path, v)) return e;
          if (canonical) canonical(v);
          *target = M(v);
          return Error();
        }};
    c.fields.push_back(std::move(b));
  };
  return f;
}

template <class R, Record M>
FieldSpec<R> Squash(M R::*member) {
  FieldSpec<R> f;
  f.squash = true;
  f.keys = &detail::SquashedKeys<M>;
  f.bind = [member](R& obj, detail::Collector& c) {
    M* nested = &(obj.*member);
    c.queue.push_back([nested](detail::Collector& cc) {
      for (auto& field : M::Fields()) field.bind(*nested, cc);
    });
  };
  return f;
}

// ---- implementation of the templates ----

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else {
    return "struct";
  }
}

template <class T>
Error Decoder::DecodeInto(const std::string& name, const Value& data, T& target) const {
  if (data.IsNull()) return {};
  if constexpr (IsOptional<T>::value) {
    if (!target) target.emplace();
    return DecodeInto(name, data, *target);
  } else if constexpr (TextUnmarshaler<T>) {
    std::string text;
    if (Error e = DecodeString(name, data, text)) return e;
    T parsed = target;
    if (Error e = UnmarshalText(text, &parsed)) {
      return Error::WithCause(fmt::format("cannot parse '{}' as {}: {}", name, TypeName<T>(), e.Text()), e);
    }
    target = parsed;
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    target = data;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(name, data, target);
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (Error e = DecodeFloat(name, data, sizeof(T) == 4, v)) return e;
    target = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t v = 0;
    if (Error e = DecodeInt(name, data, sizeof(T) * 8, v)) return e;
    target = static_cast<T>(v);  // cut to the field's width
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t v = 0;
    if (Error e = DecodeUint(name, data, sizeof(T) * 8, v)) return e;
    target = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(name, data, target);
  } else if constexpr (IsVector<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, uint8_t>) {
      bool handled = false;
      if (Error e = DecodeBytes(name, data, target, handled); handled) return e;
    }
    const platform::json::List* list = data.AsList();
    if (!list) return runtime::Errorf("'{}' is not a slice", name);
    T out;
    out.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      out.emplace_back();
      const Value& item = (*list)[i];
      std::string itemName = fmt::format("{}[{}]", name, i);
      if (item.IsNull()) {
        using E = typename T::value_type;
        if (!settings_->WeakTyping && !IsVector<E>::value && !IsStringMap<E>::value) {
          return runtime::Errorf("'{}' can not be null", itemName);
        }
        continue;
      }
      if (Error e = DecodeInto(itemName, item, out.back())) return e;
    }
    target = std::move(out);
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    const platform::json::Map* m = data.AsMap();
    if (!m)
      return runtime::Errorf("'{}' expected a map, got '{}'", name, platform::json::KindName(data.kind()));
    std::vector<std::string> errs;
    for (const auto& [key, value] : *m) {
      std::string entry = fmt::format("{}[{}]", name, key);
      if (value.IsNull()) {
        errs.push_back(fmt::format("filed {} invalid", entry));
        continue;
      }
      typename T::mapped_type v{};
      if (Error e = DecodeInto(entry, value, v)) {
        errs.push_back(e.Text());
      } else {
        target.insert_or_assign(key, std::move(v));
      }
    }
    if (!errs.empty()) {
      std::string text = errs[0];
      for (size_t i = 1; i < errs.size(); ++i) text += "," + errs[i];
      return Error::New(std::move(text));
    }
    return {};
  } else if constexpr (Record<T>) {
    const platform::json::Map* m = data.AsMap();
    if (!m)
      return runtime::Errorf("'{}' expected a map, got '{}'", name, platform::json::KindName(data.kind()));
    return DecodeStructFromMap(name, *m, target);
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the option decoder");
  }
}

template <Record T>
std::vector<KeyInfo> Keys() {
  std::vector<KeyInfo> out;
  for (const auto& f : T::Fields()) {
    if (f.squash) {
      f.keys(out);
      continue;
    }
    std::string_view key = f.tag.substr(0, f.tag.find(','));
    if (key == "-" || RemainTag(f.tag)) continue;
    KeyInfo info{std::string(key.empty() ? f.name : key), !HasTagFlag(f.tag, "omitempty"), {}};
    f.keys(info.nested);
    out.push_back(std::move(info));
  }
  return out;
}

template <class T>
Error Decoder::DecodeStructFromMap(const std::string& name, const platform::json::Map& data,
                                   T& target) const {
  detail::Collector c;
  c.queue.push_back([&target](detail::Collector& cc) {
    for (auto& field : T::Fields()) field.bind(target, cc);
  });
  return DecodeFields(name, data, c);
}

}  // namespace zantor::common::structure
