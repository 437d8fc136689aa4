// How hint, group and padding bytes look on the wire: the ascii layout
// (printable bytes), the entropy layout, and custom layouts from an
// eight-symbol pattern of x (fixed marker bits), p (position bits) and v
// (value bits).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zantor::transport::sudoku::obfs::sudoku {

struct ByteLayout {
  std::string name;
  uint8_t hintMask = 0;
  uint8_t hintValue = 0;
  uint8_t padMarker = 0;
  std::vector<uint8_t> paddingPool;
  std::array<bool, 256> hintTable{};
  // [v][p]: the hint for cell value v+1 at position p; equals encodeGroup[16v+p].
  std::array<std::array<uint8_t, 16>, 4> encodeHint{};
  std::array<uint8_t, 64> encodeGroup{};
  std::array<uint8_t, 256> decodeGroup{};
  std::array<bool, 256> groupValid{};
};

const ByteLayout& asciiLayout();
const ByteLayout& entropyLayout();
runtime::Result<ByteLayout> newCustomLayout(std::string_view pattern);

// The layout of one direction from a preference name and a custom pattern.
runtime::Result<ByteLayout> resolveLayout(std::string_view mode, std::string_view customPattern);

}  // namespace zantor::transport::sudoku::obfs::sudoku
