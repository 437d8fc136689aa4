// Parses arbitrary text as a tunnel authorize answer: no crash; a token
// that parses is a non-empty run of URL-safe characters found after
// "token=".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/sudoku/obfs/httpmask/tunnel.h"

namespace hm = zantor::transport::sudoku::obfs::httpmask;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = hm::parseAuthorizeResponse(text);
  if (!r) return 0;
  if (r->token.empty() || text.find("token=" + r->token) == std::string_view::npos) std::abort();
  for (char c : r->token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) std::abort();
  }
  return 0;
}
