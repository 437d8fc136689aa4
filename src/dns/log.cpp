#include "dns/log.h"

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
  if (const auto& s = sink()) s(level, line);
}

}  // namespace zantor::dns
