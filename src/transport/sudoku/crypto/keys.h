// Ed25519 forms of the Sudoku key: a public key (a point encoding, taken as
// any encoding that decodes to a curve point and written back canonically)
// and the private forms (one scalar, or two that add up), which give the
// same public key and so the same seed text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zantor::transport::sudoku::crypto {

using Point = std::array<uint8_t, 32>;  // canonical encoding

// The canonical encoding of the point that enc decodes to, when it decodes
// to one: the y coordinate may be at or above the field prime and x may be 0
// with its sign bit set, as every point decoder of the peers accepts.
std::optional<Point> DecodePoint(std::span<const uint8_t> enc);

// s·B for a 32-byte scalar, ((r + k) mod L)·B for 64 bytes, from hex text.
runtime::Result<Point> RecoverPublicKey(std::string_view hexText);

// 64 lower-case hex digits.
std::string EncodePoint(const Point& p);

}  // namespace zantor::transport::sudoku::crypto
