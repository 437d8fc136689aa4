// Parses arbitrary bytes as an ECHConfigList (the "ech" parameter of an
// HTTPS record, outside input). Every parsed entry must lie inside the input.
#include <cstdint>
#include <cstdlib>

#include "platform/echparser/echparser.h"

using namespace zantor::platform::echparser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = ParseECHConfigList({data, size});
  if (!list.ok()) return 0;
  size_t total = 0;
  for (const auto& c : *list) {
    if (c.raw.size() != size_t{c.Length} + 4 || c.Version != kECHVersion) abort();
    total += c.raw.size();
  }
  if (total > size) abort();
  return 0;
}
