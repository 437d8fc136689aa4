// The DNS client's log lines: they go to the engine log, and also to a
// sink that tests can watch (empty by default).
#pragma once

#include <fmt/core.h>

#include <functional>
#include <string>

namespace zantor::dns {

enum class LogLevel { Debug, Info, Warning, Error };

using LogSink = std::function<void(LogLevel, const std::string&)>;

// Replaces the sink; returns the previous one. Not for concurrent use with
// logging (set it before any DNS work starts).
LogSink SetLogSink(LogSink sink);

void logLine(LogLevel level, std::string line);

template <class... Args>
void logDebug(fmt::format_string<Args...> f, Args&&... args) {
  logLine(LogLevel::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void logWarn(fmt::format_string<Args...> f, Args&&... args) {
  logLine(LogLevel::Warning, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zantor::dns
