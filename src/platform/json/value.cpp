/*
 * Names the kind of a value and looks up map entries by key; both lookups go through AsMap, so
 * asking a value of another kind gives null rather than an error.
 */
#include "platform/json/value.h"

namespace zantor::platform::json {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::Text:
      return "text";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
  }
  // Reached only when k holds a number outside the six enumerators.
  return "unknown";
}

const Value* Value::Find(std::string_view key) const noexcept {
  const Map* m = AsMap();
  if (m == nullptr) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

Value* Value::Find(std::string_view key) noexcept {
  Map* m = AsMap();
  if (m == nullptr) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

}  // namespace zantor::platform::json
