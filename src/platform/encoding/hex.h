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
// Errors: "hex: odd length", "hex: invalid byte at input byte N".
runtime::Result<std::vector<uint8_t>> HexDecode(std::string_view in);

}  // namespace zantor::platform::encoding
