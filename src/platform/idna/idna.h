// Host names to their ASCII (punycode) form under the IDNA lookup rules of
// UTS #46: non-transitional processing (ß, ς and the joiners stay), the
// STD3 ASCII rules, hyphen checks, the joiner (CONTEXTJ) rules and the Bidi
// rule. ICU does the work; this header keeps its headers out of the callers.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zantor::platform::idna {

// The ASCII form of a UTF-8 host name, or an error naming what ICU
// refused.
runtime::Result<std::string> ToASCII(std::string_view name);

}  // namespace zantor::platform::idna
