// Formatted errors: Errorf("dial {}: {}", a, b) builds a new error;
// Wrapf(cause, "{} connect error", host) wraps cause under a formatted text;
// an Error formats as its text ("<nil>" for success). Kept out of error.h,
// which nearly every file includes, so that only the files that format pay
// for {fmt}'s headers; the light core header is enough here.
#pragma once

#include <fmt/core.h>

#include <string_view>
#include <utility>

#include "runtime/error.h"

namespace zantor::runtime {

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zantor::runtime

// Only "{}": an error is text to be read, not to be aligned.
template <>
struct fmt::formatter<zantor::runtime::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const zantor::runtime::Error& e, Ctx& ctx) const {
    std::string_view text = e ? std::string_view(e.Text()) : std::string_view("<nil>");
    auto out = ctx.out();
    for (char c : text) *out++ = c;
    return out;
  }
};
