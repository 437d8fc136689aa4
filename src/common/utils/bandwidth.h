// Bandwidth texts from proxy configurations.
#pragma once

#include <cstdint>
#include <string_view>

namespace zantor::common::utils {

// Bytes per second of a bandwidth text, 0 when it cannot be read. A bare
// integer is megabits per second ("100" is 12,500,000); otherwise the text is
// digits, optional blanks, an optional K, M, G or T (powers of 1000), then
// "Bps" for bytes or "bps" for bits ("10 Mbps", "1 MBps"). A value that does
// not fit 64 bits cannot be read either.
uint64_t StringToBps(std::string_view s);

}  // namespace zantor::common::utils
