// Parses arbitrary text as a custom table pattern and as a table mode: no
// crash; a pattern that parses gives a layout whose group bytes decode back
// and a padding pool that holds no group byte.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/sudoku/obfs/sudoku/layout.h"
#include "transport/sudoku/obfs/sudoku/table.h"

namespace sk = zantor::transport::sudoku::obfs::sudoku;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sk::ParseASCIIMode(text);
  auto l = sk::newCustomLayout(text);
  if (!l) return 0;
  for (int g = 0; g < 64; g++) {
    uint8_t b = l->encodeGroup[g];
    if (!l->hintTable[b] || l->decodeGroup[b] != g) std::abort();
  }
  for (uint8_t p : l->paddingPool) {
    if (l->hintTable[p]) std::abort();
  }
  return 0;
}
