// The Mieru code's own levelled logger: formatters, an optional callback and
// an optional caller report, all behind one lock per logger.
//
// Its output starts as a null sink, not standard output: standard output is
// the tool's answer channel, and a line logged before the Mieru client
// installs the nil formatter would corrupt the answer. Whoever wants the
// lines sets an output.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "protocol/mieru/common/clock.h"
#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::protocol::mieru::log {

// Lower is more severe.
enum class Level : uint32_t {
  PanicLevel = 0,
  FatalLevel = 1,
  ErrorLevel = 2,
  WarnLevel = 3,
  InfoLevel = 4,
  DebugLevel = 5,
  TraceLevel = 6,
};

// "panic" ... "trace" ("warn" and "warning" both give WarnLevel), after
// lower-casing; otherwise "not a valid logrus Level: %q".
runtime::Result<Level> ParseLevel(std::string_view text);
// The level's text; "not a valid logrus level %d" above TraceLevel.
runtime::Result<std::string> MarshalText(Level level);
// The level's text, "unknown" above TraceLevel.
std::string String(Level level);

struct Caller {
  std::string Function;
  std::string File;
  int Line = 0;
};

class Logger;

struct Entry {
  Logger* logger = nullptr;
  std::map<std::string, std::string> Data;  // field name -> value text
  common::WallTime Time{};
  Level level = Level::InfoLevel;
  std::optional<Caller> caller;
  std::string Message;
  std::string err;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual runtime::Result<std::string> Format(const Entry& e) = 0;
};

// The message and a newline.
class CliFormatter final : public Formatter {
 public:
  runtime::Result<std::string> Format(const Entry& e) override;
};

// Nothing at all.
class NilFormatter final : public Formatter {
 public:
  runtime::Result<std::string> Format(const Entry& e) override;
};

// "time level msg [file func] field=value..." on one line.
class DaemonFormatter final : public Formatter {
 public:
  bool NoPrefix = false;
  bool NoTimestamp = false;
  bool NoLevel = false;
  runtime::Result<std::string> Format(const Entry& e) override;
};

// Where a log call was made, filled in at the call by the default
// arguments (the compiler builtins stand in for std::source_location, which
// the clang builds cannot use with this standard library).
struct CallSite {
  const char* file = "";
  const char* function = "";
  unsigned line = 0;
  static constexpr CallSite Here(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                                 unsigned line = __builtin_LINE()) {
    return CallSite{file, function, line};
  }
};

// A format text with the place of the call, for the caller report.
template <class... Args>
struct FormatAt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, CallSite l = CallSite::Here()) : str(s), loc(l) {}
  fmt::format_string<Args...> str;
  CallSite loc;
};

using Callback = std::function<void(std::string_view level, std::string_view line)>;

class Logger {
 public:
  Logger();

  // Where lines go; null discards them.
  void SetOutput(std::shared_ptr<runtime::Writer> out);
  void SetFormatter(std::shared_ptr<Formatter> f);
  void SetCallback(Callback cb, std::shared_ptr<Formatter> callbackFormatter);
  void SetReportCaller(bool on);
  void SetLevel(Level level) { level_.store(static_cast<uint32_t>(level), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool IsLevelEnabled(Level level) const { return GetLevel() >= level; }

  // Formats and writes one entry; messages above the level are dropped
  // before anything is formatted.
  template <class... Args>
  void Logf(Level level, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!IsLevelEnabled(level)) return;
    log(level, fmt::format(f.str, std::forward<Args>(args)...), f.loc, {});
  }
  template <class... Args>
  void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Logf<Args...>(Level::DebugLevel, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Logf<Args...>(Level::InfoLevel, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Logf<Args...>(Level::WarnLevel, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Logf<Args...>(Level::ErrorLevel, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Tracef(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Logf<Args...>(Level::TraceLevel, f, std::forward<Args>(args)...);
  }

  // One entry with fields, already formatted (tests and the entry form).
  void LogEntry(Level level, std::string message, std::map<std::string, std::string> fields,
                CallSite loc = CallSite::Here());

 private:
  void log(Level level, std::string message, const CallSite& loc,
           std::map<std::string, std::string> fields);

  std::atomic<uint32_t> level_;
  std::mutex mu_;
  std::shared_ptr<runtime::Writer> out_;
  std::shared_ptr<Formatter> formatter_;
  Callback callback_;
  std::shared_ptr<Formatter> callbackFormatter_;
  bool reportCaller_ = false;
};

// The package logger every Mieru component logs through: level info, the
// CLI formatter, a null output.
Logger& Default();

// Whether trace entries are written: callers check it before building a
// costly argument (a segment's description on every packet sent).
inline bool TraceEnabled() { return Default().IsLevelEnabled(Level::TraceLevel); }

template <class... Args>
void Logf(Level level, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Default().Logf<Args...>(level, f, std::forward<Args>(args)...);
}
template <class... Args>
void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Default().Logf<Args...>(Level::DebugLevel, f, std::forward<Args>(args)...);
}
template <class... Args>
void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Default().Logf<Args...>(Level::InfoLevel, f, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Default().Logf<Args...>(Level::WarnLevel, f, std::forward<Args>(args)...);
}
template <class... Args>
void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Default().Logf<Args...>(Level::ErrorLevel, f, std::forward<Args>(args)...);
}
template <class... Args>
void Tracef(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Default().Logf<Args...>(Level::TraceLevel, f, std::forward<Args>(args)...);
}

}  // namespace zantor::protocol::mieru::log
