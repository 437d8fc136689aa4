// Parses arbitrary text as a URL: no crash, and every accepted URL keeps the
// invariants the HTTP client relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = zantor::platform::url::Parse(text);
  if (!u) return 0;
  std::string target = u->RequestURI();
  if (target.empty() || (target[0] != '/' && !u->opaque && !u->encodedPath.empty())) std::abort();
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) std::abort();  // never a request-line break
  }
  for (char c : u->host) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || static_cast<unsigned char>(c) < 0x21) std::abort();
  }
  (void)u->DialAddress();
  return 0;
}
