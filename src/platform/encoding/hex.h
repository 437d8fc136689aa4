// Hex in lower case; decoding takes either case and nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zantor::platform::encoding {

std::string HexEncode(std::span<const uint8_t> in);
// Errors: "encoding/hex: odd length hex string" and
// "encoding/hex: invalid byte: U+0067 'g'" (the character is shown when
// printable).
runtime::Result<std::vector<uint8_t>> HexDecode(std::string_view in);

}  // namespace zantor::platform::encoding
