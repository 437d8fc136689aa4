/*
 * Renders log entries to text and hands them to an output and a callback. An enabled message
 * becomes an Entry in Logger::log, which formats it once for the output and, if a callback is set,
 * a second time with the callback's own formatter. An empty rendering means there is nothing to
 * deliver. One mutex covers the settings and the whole delivery, while the level is an atomic
 * checked before the lock is taken.
 */
#include "protocol/mieru/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <vector>

namespace zantor::protocol::mieru::log {

using runtime::Error;

namespace {

// Indexed by the numeric value of Level, so the order must follow the enum. ParseLevel searches it
// and MarshalText indexes it after validLevel has checked the range.
constexpr const char* kLevelText[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

bool validLevel(Level l) {
  return static_cast<uint32_t>(l) <= static_cast<uint32_t>(Level::TraceLevel);
}

// Go's %q for the texts a level parser meets.
std::string quoteText(std::string_view s) {
  std::string out = "\"";
  // Reading the bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8 text
  // passes unchanged, while a byte of 1 becomes \x01.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void toStderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

runtime::Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  // The unsigned parameter matters: std::tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "warn") return Level::WarnLevel;
  for (uint32_t i = 0; i < std::size(kLevelText); i++) {
    if (lower == kLevelText[i]) return static_cast<Level>(i);
  }
  // Quotes the text as the caller gave it, not the lower-cased copy.
  return Error::New("not a valid logrus Level: " + quoteText(text));
}

runtime::Result<std::string> MarshalText(Level level) {
  if (!validLevel(level)) return Error::New(fmt::format("not a valid logrus level {}", static_cast<uint32_t>(level)));
  return std::string(kLevelText[static_cast<uint32_t>(level)]);
}

std::string String(Level level) {
  auto t = MarshalText(level);
  return t ? *t : "unknown";
}

runtime::Result<std::string> CliFormatter::Format(const Entry& e) {
  return e.Message + "\n";
}

// The empty text makes Logger::log skip the write, or the callback when this is the callback's
// formatter.
runtime::Result<std::string> NilFormatter::Format(const Entry&) {
  return std::string();
}

// Builds the list of fixed parts first, then appends the fields as name=value. A space is added
// only once the line has content, so leaving out leading parts leaves no stray blank.
runtime::Result<std::string> DaemonFormatter::Format(const Entry& e) {
  // e.Data is ordered by name already.
  std::vector<std::string> keys;
  if (!NoTimestamp) keys.push_back("time");
  if (!NoLevel) keys.push_back("level");
  keys.push_back("msg");
  bool withCaller = e.caller.has_value();
  if (withCaller) {
    keys.push_back("file");
    keys.push_back("func");
  }
  std::string b;
  // The package prefix text is empty in this program, so NoPrefix changes
  // nothing visible.
  for (const auto& k : keys) {
    if (!b.empty()) b += ' ';
    if (k == "time") {
      std::time_t secs = std::chrono::system_clock::to_time_t(e.Time);
      std::tm tm{};
      // UTC, as the literal Z in the format below promises, and written to a local tm instead of
      // the C library's shared one.
      gmtime_r(&secs, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
      b += buf;
    } else if (k == "level") {
      std::string t = String(e.level);
      std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::toupper(c); });
      b += t;
    } else if (k == "msg") {
      b += e.Message;
    } else if (k == "file") {
      b += fmt::format("{}:{}", e.caller->File, e.caller->Line);
    } else if (k == "func") {
      b += e.caller->Function;
    }
  }
  for (const auto& [name, value] : e.Data) {
    if (!b.empty()) b += ' ';
    b += name + "=" + value;
  }
  b += '\n';
  // A side effect of formatting: a fatal entry reaches standard error even when the logger has no
  // output, once for each rendering by this class.
  if (e.level == Level::FatalLevel) toStderr(b);
  return b;
}

Logger::Logger()
    : level_(static_cast<uint32_t>(Level::InfoLevel)), formatter_(std::make_shared<CliFormatter>()) {
  // The callback receives the level as a separate argument, so its default rendering leaves out
  // the level and the time.
  auto cb = std::make_shared<DaemonFormatter>();
  cb->NoTimestamp = true;
  cb->NoLevel = true;
  callbackFormatter_ = std::move(cb);
}

void Logger::SetOutput(std::shared_ptr<runtime::Writer> out) {
  std::lock_guard lk(mu_);
  out_ = std::move(out);
}

// The pointer must not be null, because log() calls through it without a check.
void Logger::SetFormatter(std::shared_ptr<Formatter> f) {
  std::lock_guard lk(mu_);
  formatter_ = std::move(f);
}

void Logger::SetCallback(Callback cb, std::shared_ptr<Formatter> callbackFormatter) {
  std::lock_guard lk(mu_);
  callback_ = std::move(cb);
  // A null formatter keeps the one already in place.
  if (callbackFormatter) callbackFormatter_ = std::move(callbackFormatter);
}

void Logger::SetReportCaller(bool on) {
  std::lock_guard lk(mu_);
  reportCaller_ = on;
}

void Logger::LogEntry(Level level, std::string message, std::map<std::string, std::string> fields,
                      CallSite loc) {
  if (!IsLevelEnabled(level)) return;
  log(level, std::move(message), loc, std::move(fields));
}

void Logger::log(Level level, std::string message, const CallSite& loc,
                 std::map<std::string, std::string> fields) {
  Entry e;
  e.logger = this;
  e.Data = std::move(fields);
  // Taken before the lock, so entries of competing threads can be written slightly out of time
  // order.
  e.Time = common::Now();
  e.level = level;
  e.Message = std::move(message);
  // Held through formatting, writing and the callback, which keeps lines whole and in one order. A
  // formatter, writer or callback must therefore not log to this logger or call its locking
  // setters, since std::mutex is not recursive.
  std::lock_guard lk(mu_);
  if (reportCaller_) e.caller = Caller{loc.function, loc.file, static_cast<int>(loc.line)};
  auto line = formatter_->Format(e);
  if (!line) {
    // Failures go straight to standard error, as logging them here would need the lock already
    // held. The return also skips the callback.
    toStderr(fmt::format("Failed to format log entry: {}\n", line.error().Text()));
    return;
  }
  if (!line->empty() && out_) {
    auto w = out_->Write(runtime::AsBytes(*line));
    if (w.err) {
      toStderr(fmt::format("Failed to write to log: {}\n", w.err.Text()));
      return;
    }
  }
  if (callback_) {
    auto again = callbackFormatter_->Format(e);
    if (!again) {
      toStderr(fmt::format("Failed to format log entry: {}\n", again.error().Text()));
      return;
    }
    // The level text is a temporary and the line a local, so a callback that keeps either must
    // copy it.
    if (!again->empty()) callback_(String(level), *again);
  }
}

Logger& Default() {
  // Never destroyed: tasks may log while the process exits.
  static Logger* l = new Logger();
  return *l;
}

}  // namespace zantor::protocol::mieru::log
