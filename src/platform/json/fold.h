// Key matching without regard to case, for record fields read from JSON
// objects and configuration maps: a key matches a field name when the two are
// equal under Unicode simple case folding.
#pragma once

#include <string_view>

namespace zantor::platform::json {

// EqualFold reports whether key equals name under Unicode simple case
// folding, for an ASCII name (every field name here is ASCII). Besides ASCII
// letters in either case, that lets exactly two other characters through:
// U+017F LATIN SMALL LETTER LONG S folds with s, and U+212A KELVIN SIGN with
// k. Any other non-ASCII character in key matches nothing in an ASCII name.
bool EqualFold(std::string_view key, std::string_view name) noexcept;

}  // namespace zantor::platform::json
