/*
 * Turns string maps into key=value lines and back, parses decimal numbers strictly, and runs
 * callbacks once after a delay or repeatedly in a task. The text and number helpers hold no state;
 * the timed ones keep what they need in the closures they hand on.
 */
#include "transport/anytls/session/util.h"

#include <exception>

#include "log/log.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace zantor::transport::anytls::session {

std::string ToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    // Even an entry with an empty key writes "=", so out is empty only before the first entry.
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

StringMap StringMapFromBytes(std::string_view b) {
  StringMap m;
  if (b.empty()) return m;
  size_t start = 0;
  for (;;) {
    size_t end = b.find('\n', start);
    std::string_view line = b.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (size_t eq = line.find('='); eq != std::string_view::npos) {
      m[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return m;
}

bool ParseDecimal(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  // The negative range reaches one further, so -9223372036854775808 is accepted.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    // Tested before multiplying, so v cannot wrap: under the positive limit, 922337203685477580
    // followed by 7 passes and followed by 8 is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

std::function<void()> NewDeadlineWatcher(runtime::Duration d, std::function<void()> fn) {
  auto timer = runtime::AfterFunc(d, std::move(fn));
  return [timer] { timer->Stop(); };
}

void LogEscaped(std::string_view what) {
  // C++ keeps no stack with an exception; the text names the failure.
  log::Errorln("[BUG] {} {}", what, "(no stack)");
}

runtime::Error StartRoutine(const runtime::Context& ctx, runtime::Duration interval,
                            std::function<void()> fn) {
  return runtime::Go([ctx, interval, fn = std::move(fn)] {
    try {
      for (;;) {
        // Ends at the interval or as soon as ctx ends, so a long interval does not hold up the
        // stop.
        ctx.Done()->Wait(runtime::DeadlineAfter(interval));
        fn();
        if (ctx.Err()) return;
      }
    } catch (const std::exception& ex) {
      LogEscaped(ex.what());
    } catch (...) {
      LogEscaped("unknown failure");
    }
  });
}

}  // namespace zantor::transport::anytls::session
