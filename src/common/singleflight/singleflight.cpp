#include "common/singleflight/singleflight.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace zantor::common::singleflight {
namespace {

// The current task's stack as text, one frame per line, without the first
// line (this function's own frame).
std::string stackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  if (!names) return out;
  for (int i = 1; i < n; ++i) {
    out += names[i];
    if (i + 1 < n) out += '\n';
  }
  free(names);
  return out;
}

}  // namespace

Error NewPanicError() {
  auto detail = std::make_shared<PanicError>();
  Error cause;
  try {
    throw;
  } catch (const Error& e) {
    detail->value = e ? e.Text() : "<nil>";
    cause = e;
  } catch (const std::exception& e) {
    detail->value = e.what();
  } catch (...) {
    detail->value = "unknown exception";
  }
  detail->stack = stackText();
  std::string text = fmt::format("{}\n\n{}", detail->value, detail->stack);
  return Error::WithDetail(std::move(text), std::move(detail), cause);
}

}  // namespace zantor::common::singleflight
