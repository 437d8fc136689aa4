// Reads arbitrary bytes as an AmneziaWG special-packet pattern: each is
// parsed or refused; a pattern that parses makes packets of exactly its
// announced size (patterns with pauses are only parsed: a pause is a real
// wait of up to five seconds).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/amneziawg/tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace awg = zantor::protocol::amneziawg;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto g = awg::ParseTagJunkGenerator("i1", text);
  if (!g || text.find("wt") != std::string_view::npos) return 0;
  std::atomic<uint64_t> counter{7};
  awg::GenerateContext ctx{&counter};
  if (g->Generate(ctx).size() != g->packetSize) std::abort();
  return 0;
}
