// Reads arbitrary bytes as JSON; whatever reads must convert to a Value, be
// written, read back to an equal Value and be written again to the same
// bytes. The same bytes are also written as one JSON string, which must read
// back (the writer replaces invalid UTF-8, so any input gives valid output).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../common/check.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace json = zantor::platform::json;

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Walks every node through every accessor and checks they agree.
void walk(json::Node n) {
  auto d = n.AsDouble();
  fuzzing::Check(d.has_value() == n.IsNumber());
  if (auto i = n.AsInt64()) fuzzing::Check(n.IsIntegerLiteral() && *d == static_cast<double>(*i));
  if (auto u = n.AsUint64()) fuzzing::Check(n.IsIntegerLiteral() && *d == static_cast<double>(*u));
  if (auto t = n.AsText()) fuzzing::Check(json::IsValidUtf8(*t));
  size_t count = 0;
  for (json::Node e : n.elements()) {
    walk(e);
    ++count;
  }
  for (const json::Member& m : n.members()) {
    fuzzing::Check(json::IsValidUtf8(m.key));
    auto found = n.Find(m.key);
    fuzzing::Check(found.has_value() && found->kind() == m.value.kind());
    walk(m.value);
    ++count;
  }
  fuzzing::Check(count == n.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string quoted = json::Quote(in);
  fuzzing::Check(json::IsValidUtf8(quoted));
  auto text = json::ReadValue(quoted);
  fuzzing::Check(text.ok() && text->IsText());
  fuzzing::Check(*text->AsText() == in || !json::IsValidUtf8(in));

  auto doc = json::Read(in);
  std::string_view rest;
  auto first = json::ReadFirst(in, rest);
  if (doc.ok()) {
    fuzzing::Check(first.ok() && rest.empty());
  } else if (Is(doc.error(), json::ErrTrailingContent)) {
    fuzzing::Check(first.ok() && !rest.empty() && !isSpace(rest.front()));
  } else {
    fuzzing::Check(!first.ok());
  }
  if (!doc.ok()) return 0;
  walk(doc->Root());
  json::Value v = doc->Root().ToValue();
  auto written = json::Write(v);
  fuzzing::Check(written.ok());
  auto back = json::ReadValue(*written);
  fuzzing::Check(back.ok() && *back == v);
  auto again = json::Write(*back);
  fuzzing::Check(again.ok() && *again == *written);
  return 0;
}
