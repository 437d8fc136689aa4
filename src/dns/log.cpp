/*
 * Passes each DNS log line to the sink set by SetLogSink, if there is one, and then to the engine
 * log.
 */
#include "dns/log.h"

#include "log/log.h"

namespace zantor::dns {
namespace {

LogSink& sink() {
  static LogSink s;
  return s;
}

}  // namespace

LogSink SetLogSink(LogSink s) {
  LogSink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

void logLine(LogLevel level, std::string line) {
  // The sink comes first, because the line is moved away below.
  if (const auto& s = sink()) s(level, line);
  auto engineLevel = level == LogLevel::Debug     ? log::LogLevel::Debug
                     : level == LogLevel::Info    ? log::LogLevel::Info
                     : level == LogLevel::Warning ? log::LogLevel::Warning
                                                  : log::LogLevel::Error;
  log::logText(engineLevel, std::move(line));
}

}  // namespace zantor::dns
