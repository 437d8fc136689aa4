// Reads arbitrary text as AnyTLS settings: the map it gives comes back
// unchanged from its own text (keys hold no "=" or line feed, values no
// line feed).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/anytls/session/util.h"

namespace anytls = zantor::transport::anytls::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = anytls::StringMapFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (anytls::StringMapFromBytes(anytls::ToBytes(m)) != m) abort();
  return 0;
}
