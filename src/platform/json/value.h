// Value: the engine's dynamic value, the form the proxy configuration map
// takes once it is read from JSON. Numbers are doubles (as JSON numbers are
// for the engine), maps are sorted by key in byte order so that writing one
// back is deterministic.
//
// This header is included widely, so it stays free of any JSON library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zantor::platform::json {

class Value;
using List = std::vector<Value>;
// std::less<> lets callers look keys up with a string_view without a copy.
using Map = std::map<std::string, Value, std::less<>>;

enum class Kind : uint8_t { Null, Bool, Number, Text, List, Map };

// KindName gives "null", "bool", "number", "text", "list" or "map".
std::string_view KindName(Kind k);

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  // Any integer or floating type becomes a number (a double); an integer
  // beyond 2^53 becomes the nearest double.
  template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T n) noexcept : v_(static_cast<double>(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  // Without this a string literal would pick the bool constructor.
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool IsNull() const noexcept { return kind() == Kind::Null; }
  bool IsBool() const noexcept { return kind() == Kind::Bool; }
  bool IsNumber() const noexcept { return kind() == Kind::Number; }
  bool IsText() const noexcept { return kind() == Kind::Text; }
  bool IsList() const noexcept { return kind() == Kind::List; }
  bool IsMap() const noexcept { return kind() == Kind::Map; }

  // Each accessor gives null when the value is of another kind.
  const bool* AsBool() const noexcept { return std::get_if<bool>(&v_); }
  const double* AsNumber() const noexcept { return std::get_if<double>(&v_); }
  const std::string* AsText() const noexcept { return std::get_if<std::string>(&v_); }
  const List* AsList() const noexcept { return std::get_if<List>(&v_); }
  const Map* AsMap() const noexcept { return std::get_if<Map>(&v_); }
  bool* AsBool() noexcept { return std::get_if<bool>(&v_); }
  double* AsNumber() noexcept { return std::get_if<double>(&v_); }
  std::string* AsText() noexcept { return std::get_if<std::string>(&v_); }
  List* AsList() noexcept { return std::get_if<List>(&v_); }
  Map* AsMap() noexcept { return std::get_if<Map>(&v_); }

  // Find gives the entry of a map, or null when this is not a map or has no
  // such key.
  const Value* Find(std::string_view key) const noexcept;
  Value* Find(std::string_view key) noexcept;

  // Equal kinds and equal contents; numbers compare as doubles (so 0 equals
  // -0 and NaN equals nothing).
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  // The order of the alternatives is the order of Kind.
  std::variant<std::monostate, bool, double, std::string, List, Map> v_;
};

// Small builders for tests and literals:
//   MakeMap({{"type", "socks5"}, {"port", 1080}, {"udp", true}})
//   MakeList({1, "two", nullptr})
// A key given twice keeps its last value, as in a JSON document.
inline Value MakeMap(std::initializer_list<Map::value_type> entries) {
  Map m;
  for (const auto& e : entries) m.insert_or_assign(e.first, e.second);
  return Value(std::move(m));
}
inline Value MakeList(std::initializer_list<Value> items) {
  return Value(List(items));
}

}  // namespace zantor::platform::json
