// Parses arbitrary text as a padding scheme and draws the sizes of the
// first packets: a scheme that is accepted only ever gives check marks and
// sizes from 1 to 65,528, and packet 0's first item is a size the preface
// buffer holds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/anytls/session/padding.h"

namespace anytls = zantor::transport::anytls::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = anytls::NewPaddingFactory(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!f) return 0;
  for (uint32_t p = 0; p < 12; p++) {
    auto sizes = f->GenerateRecordPayloadSizes(p);
    for (size_t i = 0; i < sizes.size(); i++) {
      int64_t s = sizes[i];
      if (s != anytls::kCheckMark && (s < 1 || s > anytls::kMaxRecordSize)) abort();
      if (p == 0 && i == 0 && (s == anytls::kCheckMark || s > anytls::kMaxPrefacePadding)) abort();
    }
  }
  return 0;
}
