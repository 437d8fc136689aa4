// The engine's log.
//
// Each message is formatted once, published as an Event on an unbuffered
// channel that one background task serves (it hands the event to every
// subscriber), and then printed by the text sink when its level reaches the
// global level. Once anything has subscribed, the hand-off happens for every
// message at every level, so a log call waits for the serving task: hot paths
// log rarely. The serving task starts with the first subscriber; until then a
// message that the sink would not print is not even formatted.
//
// The sink writes to standard output by default. This tool keeps stdout for
// its one answer, so its entry points the sink elsewhere (SetOutput) before
// the engine runs.
#pragma once

#include <fmt/core.h>

#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/observable/observable.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::log {

enum class LogLevel : int {
  Debug = 0,
  Info = 1,
  Warning = 2,
  Error = 3,
  Silent = 4,
};

// "debug", "info", "warning", "error", "silent"; "unknown" for other values.
std::string_view String(LogLevel l);
std::string MarshalText(LogLevel l);
// Case-insensitive; anything but the five texts is "invalid log-level".
runtime::Result<LogLevel> UnmarshalText(std::string_view text);

struct Event {
  log::LogLevel LogLevel = log::LogLevel::Info;
  std::string Payload;

  std::string_view Type() const { return String(LogLevel); }
};

// The global level: info at start.
LogLevel Level();
void SetLevel(LogLevel l);

using Subscription = common::observable::Subscription<Event>;
runtime::Result<Subscription> Subscribe();
void Unsubscribe(const Subscription& sub);

// Points the sink at w; a null writer discards every line.
void SetOutput(std::shared_ptr<runtime::Writer> w);
// Points the sink at a file descriptor it does not own (coloured when it is
// a terminal and NO_COLOR is unset); a negative fd discards.
void SetOutputFd(int fd);

// Publishes the event, then prints the text when its level reaches the
// global level. Internal to the log functions below.
void logText(LogLevel level, std::string text);
// Whether a message of this level goes anywhere: to a subscriber, or to the
// sink. Internal to the log functions below.
bool wanted(LogLevel level);
// Writes text to the sink at the matching sink level when level is at least
// the global level; silent is never printed.
void print(LogLevel level, std::string_view text);

// Logging calls take a {fmt} format: Infoln("dial {}: {}", addr, err).
template <class... Args>
void Infoln(fmt::format_string<Args...> f, Args&&... args) {
  if (wanted(LogLevel::Info)) logText(LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warnln(fmt::format_string<Args...> f, Args&&... args) {
  if (wanted(LogLevel::Warning)) logText(LogLevel::Warning, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Errorln(fmt::format_string<Args...> f, Args&&... args) {
  if (wanted(LogLevel::Error)) logText(LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Debugln(fmt::format_string<Args...> f, Args&&... args) {
  if (wanted(LogLevel::Debug)) logText(LogLevel::Debug, fmt::format(f, std::forward<Args>(args)...));
}

namespace detail {

template <class T>
inline constexpr bool isText =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<std::decay_t<T>, std::nullptr_t>;

// Print-style joining: operands follow each other, with a blank between two
// neighbours when neither is text.
template <class... Args>
std::string sprint(const Args&... args) {
  std::string out;
  bool prevText = true;
  bool first = true;
  auto one = [&](const auto& a) {
    constexpr bool text = isText<std::decay_t<decltype(a)>>;
    if (!first && !text && !prevText) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{}", a);
    prevText = text;
    first = false;
  };
  (one(args), ...);
  return out;
}

}  // namespace detail

// The logger the engine hands to its platform libraries. Only the debug,
// trace-with-context and error forms are used; the others do nothing.
class singLogger {
 public:
  template <class... Args>
  void Trace(const Args&...) {}
  template <class... Args>
  void Debug(const Args&... args) {
    Debugln("{}", detail::sprint(args...));
  }
  template <class... Args>
  void Info(const Args&...) {}
  template <class... Args>
  void Warn(const Args&...) {}
  template <class... Args>
  void Error(const Args&... args) {
    Errorln("{}", detail::sprint(args...));
  }
  template <class... Args>
  void Fatal(const Args&...) {}
  template <class... Args>
  void Panic(const Args&...) {}

  template <class... Args>
  void TraceContext(const runtime::Context&, const Args&... args) {
    Debugln("{}", detail::sprint(args...));
  }
  template <class... Args>
  void DebugContext(const runtime::Context&, const Args&...) {}
  template <class... Args>
  void InfoContext(const runtime::Context&, const Args&...) {}
  template <class... Args>
  void WarnContext(const runtime::Context&, const Args&...) {}
  template <class... Args>
  void ErrorContext(const runtime::Context&, const Args&...) {}
  template <class... Args>
  void FatalContext(const runtime::Context&, const Args&...) {}
  template <class... Args>
  void PanicContext(const runtime::Context&, const Args&...) {}
};

}  // namespace zantor::log
