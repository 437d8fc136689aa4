#include "log/log.h"

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/jsontext/quote.h"

namespace zantor::log {

namespace {

constexpr std::string_view kLevelNames[] = {"debug", "info", "warning", "error", "silent"};

// Writes to a descriptor it does not own.
class fdWriter : public runtime::Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, runtime::ErrnoError("write", errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

 private:
  int fd_;
};

// The full time stamp: date, 'T', time of day with nine fractional digits,
// then 'Z' for UTC or the signed hours:minutes offset of the local zone.
std::string timeStamp() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string zone;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, zone);
}

// Quotes a message so that control characters in it cannot forge lines;
// the JSON quoting without the HTML escapes keeps a message readable.
void appendQuoted(std::string& out, std::string_view s) {
  platform::jsontext::AppendQuoted(out, s, {.html = false, .lineSeparators = false});
}

// The leveled text sink. Its own level is debug, so the global level alone
// decides what is printed.
class textSink {
 public:
  textSink() { setFd(STDOUT_FILENO); }

  void setWriter(std::shared_ptr<runtime::Writer> w, bool colour) {
    std::lock_guard lk(mu_);
    hasOut_.store(w != nullptr, std::memory_order_relaxed);
    out_ = std::move(w);
    colour_ = colour;
  }
  bool hasOutput() const { return hasOut_.load(std::memory_order_relaxed); }
  void setFd(int fd) {
    if (fd < 0) return setWriter(nullptr, false);
    bool colour = ::isatty(fd) == 1 && std::getenv("NO_COLOR") == nullptr;
    setWriter(std::make_shared<fdWriter>(fd), colour);
  }

  void write(LogLevel level, std::string_view text) {
    std::lock_guard lk(mu_);
    if (!out_) return;
    std::string line = "time=\"" + timeStamp() + "\" level=";
    std::string_view name = String(level);
    if (colour_) {
      static constexpr std::string_view kColours[] = {"37", "36", "33", "31"};
      fmt::format_to(std::back_inserter(line), "\x1b[{}m{}\x1b[0m", kColours[static_cast<int>(level)], name);
    } else {
      line += name;
    }
    line += " msg=";
    appendQuoted(line, text);
    line.push_back('\n');
    (void)out_->Write(runtime::AsBytes(line));
  }

 private:
  std::mutex mu_;
  std::shared_ptr<runtime::Writer> out_;
  std::atomic<bool> hasOut_{false};
  bool colour_ = false;
};

std::atomic<int> globalLevel{static_cast<int>(LogLevel::Info)};

// Everything the log keeps for the life of the process. Built on first use
// and never destroyed: the serving task and other tasks may still log while
// the process exits.
struct state {
  std::shared_ptr<runtime::Chan<Event>> events = std::make_shared<runtime::Chan<Event>>(0);
  textSink sink;

  // The fan-out and its serving task start with the first subscriber: a
  // process that never subscribes (the command) starts no task for its log,
  // and its messages are not handed to one.
  const std::shared_ptr<common::observable::Observable<Event>>& source() {
    std::call_once(sourceOnce, [this] {
      source_ = common::observable::Observable<Event>::New(events);
      published.store(true, std::memory_order_release);
    });
    return source_;
  }
  std::atomic<bool> published{false};

 private:
  std::once_flag sourceOnce;
  std::shared_ptr<common::observable::Observable<Event>> source_;
};

state& logState() {
  static state* s = new state();
  return *s;
}

}  // namespace

std::string_view String(LogLevel l) {
  int v = static_cast<int>(l);
  if (v < 0 || v >= static_cast<int>(std::size(kLevelNames))) return "unknown";
  return kLevelNames[v];
}

std::string MarshalText(LogLevel l) {
  return std::string(String(l));
}

runtime::Result<LogLevel> UnmarshalText(std::string_view text) {
  static const runtime::Error errInvalid = runtime::Error::New("invalid log-level");
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (int i = 0; i < static_cast<int>(std::size(kLevelNames)); ++i) {
    if (lower == kLevelNames[i]) return static_cast<LogLevel>(i);
  }
  return errInvalid;
}

LogLevel Level() {
  return static_cast<LogLevel>(globalLevel.load(std::memory_order_relaxed));
}

void SetLevel(LogLevel l) {
  globalLevel.store(static_cast<int>(l), std::memory_order_relaxed);
}

runtime::Result<Subscription> Subscribe() {
  return logState().source()->Subscribe();
}

void Unsubscribe(const Subscription& sub) {
  logState().source()->Unsubscribe(sub);
}

void SetOutput(std::shared_ptr<runtime::Writer> w) {
  logState().sink.setWriter(std::move(w), false);
}

void SetOutputFd(int fd) {
  logState().sink.setFd(fd);
}

void logText(LogLevel level, std::string text) {
  state& s = logState();
  // Published before the level check: subscribers see every message. The
  // channel is unbuffered, so this returns once the serving task took it.
  if (s.published.load(std::memory_order_acquire)) (void)s.events->Send(Event{level, text});
  print(level, text);
}

bool wanted(LogLevel level) {
  state& s = logState();
  if (s.published.load(std::memory_order_acquire)) return true;
  return level >= LogLevel::Debug && level <= LogLevel::Error && level >= Level() && s.sink.hasOutput();
}

void print(LogLevel level, std::string_view text) {
  if (level < LogLevel::Debug || level > LogLevel::Error) return;  // silent and unknown
  if (level < Level()) return;
  logState().sink.write(level, text);
}

}  // namespace zantor::log
