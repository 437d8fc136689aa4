/*
 * Checks the level names, the filtering, both renderings and the caller report of the logger. Most
 * tests build their own Logger and observe it through small probes: a writer that collects the
 * text, a formatter that counts its calls, and an argument that counts how often it is formatted.
 * The last test uses the package logger instead and redirects file descriptor 1 to see whether
 * anything arrives there.
 */
#include "protocol/mieru/log/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace zantor::protocol::mieru::log {
namespace {

struct captureWriter final : runtime::Writer {
  std::string text;
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    text.append(reinterpret_cast<const char*>(p.data()), p.size());
    // Reports the whole span as written with no error, so the logger does not stop before the
    // callback.
    return {p.size(), {}};
  }
};

// Counts how often it formats.
struct countingFormatter final : Formatter {
  int calls = 0;
  runtime::Result<std::string> Format(const Entry& e) override {
    calls++;
    return e.Message + "|";
  }
};

// Points at a counter owned by the test, so a copy of the argument still counts in the same place.
struct argCounter {
  int* n;
};

}  // namespace
}  // namespace zantor::protocol::mieru::log

// A specialisation of a fmt template cannot be declared inside the test's own namespace, which is
// why that is closed above and reopened below. It must come before the first format text that uses
// the type.
template <>
struct fmt::formatter<zantor::protocol::mieru::log::argCounter> : fmt::formatter<int> {
  auto format(const zantor::protocol::mieru::log::argCounter& a, format_context& ctx) const {
    // Increments first and prints the new count, so the first formatting gives "info 1".
    return fmt::formatter<int>::format(++*a.n, ctx);
  }
};

namespace zantor::protocol::mieru::log {
namespace {

TEST(MieruLog, Levels) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"WARN", "warning"}, {"Warning", "warning"}, {"panic", "panic"}, {"TRACE", "trace"},
      {"verbose", "error: not a valid logrus Level: \"verbose\""},
  };
  for (const auto& c : cases) {
    auto l = ParseLevel(c.text);
    // Errors get a prefix, so one table covers both accepted names and refused ones.
    EXPECT_EQ(l ? String(*l) : "error: " + l.error().Text(), c.want);
  }
  // 7 is the first value above TraceLevel.
  EXPECT_EQ(MarshalText(static_cast<Level>(7)).error().Text(), "not a valid logrus level 7");
  EXPECT_EQ(String(static_cast<Level>(7)), "unknown");
}

// At level info a debug message is not formatted at all; an info message is
// formatted, and with the nil formatter nothing is written.
TEST(MieruLog, LevelFilterAndNilFormatter) {
  Logger l;
  auto out = std::make_shared<captureWriter>();
  l.SetOutput(out);
  int formatted = 0;
  l.Debugf("debug {}", argCounter{&formatted});
  EXPECT_EQ(formatted, 0);
  l.Infof("info {}", argCounter{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(out->text, "info 1\n");  // the CLI formatter
  l.SetFormatter(std::make_shared<NilFormatter>());
  int callbacks = 0;
  l.SetCallback([&](std::string_view, std::string_view) { callbacks++; }, std::make_shared<NilFormatter>());
  l.Errorf("error {}", argCounter{&formatted});
  // The count still rises: Logf renders the message before the entry reaches the formatter that
  // discards it.
  EXPECT_EQ(formatted, 2);
  EXPECT_EQ(out->text, "info 1\n");
  EXPECT_EQ(callbacks, 0);
}

TEST(MieruLog, CallbackGetsLevelTextAndSecondRendering) {
  Logger l;
  auto fmtCount = std::make_shared<countingFormatter>();
  l.SetFormatter(fmtCount);
  std::string seenLevel, seenLine;
  l.SetCallback([&](std::string_view lv, std::string_view line) {
    seenLevel = lv;
    seenLine = line;
  }, nullptr);
  l.Logf(Level::WarnLevel, "w {}", 3);
  // The formatter runs once even though no output is set. The callback's rendering went through
  // the default callback formatter, as the null passed above left it in place.
  EXPECT_EQ(fmtCount->calls, 1);
  EXPECT_EQ(seenLevel, "warning");
  EXPECT_EQ(seenLine, "w 3\n");  // the default callback formatter: message only
}

TEST(MieruLog, DaemonFormatter) {
  Entry e;
  e.Time = common::WallTime(std::chrono::seconds(1704110400));
  e.level = Level::InfoLevel;
  e.Message = "M";
  // Given out of order on purpose; the map sorts by name, hence a before b in the expected lines.
  e.Data = {{"b", "2"}, {"a", "1"}};
  DaemonFormatter full;
  full.NoPrefix = true;
  EXPECT_EQ(*full.Format(e), "2024-01-01T12:00:00Z INFO M a=1 b=2\n");
  DaemonFormatter bare;
  bare.NoPrefix = bare.NoTimestamp = bare.NoLevel = true;
  EXPECT_EQ(*bare.Format(e), "M a=1 b=2\n");
  e.level = static_cast<Level>(9);
  DaemonFormatter lv;
  lv.NoTimestamp = true;
  EXPECT_EQ(*lv.Format(e), "UNKNOWN M a=1 b=2\n");
  e.caller = Caller{"f", "x.cpp", 7};
  EXPECT_EQ(*bare.Format(e), "M x.cpp:7 f a=1 b=2\n");
}

TEST(MieruLog, CallerReport) {
  Logger l;
  auto out = std::make_shared<captureWriter>();
  l.SetOutput(out);
  auto df = std::make_shared<DaemonFormatter>();
  df->NoTimestamp = df->NoLevel = true;
  l.SetFormatter(df);
  l.SetReportCaller(true);
  l.Infof("here");
  // Only the file name and colon are matched, because the directory and the line number vary with
  // the build and with edits.
  EXPECT_NE(out->text.find("log_test.cpp:"), std::string::npos) << out->text;
}

// Before anyone sets the package logger up, a log call writes nothing to
// standard output: that is the tool's answer channel.
TEST(MieruLog, DefaultOutputIsNotStandardOutput) {
  // Empties the buffer first, so earlier test output does not land in the temporary file and count
  // as a leak.
  std::fflush(stdout);
  int saved = dup(1);
  char path[] = "/tmp/mieru-log-stdout-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  Infof("this line must not reach standard output {}", 1);
  Errorf("nor this one");
  // Must come before descriptor 1 is restored; otherwise buffered text would go to the real output
  // and the file would look empty.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  off_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  unlink(path);
  // Checked after the restore, so that a failure report is visible on the real standard output.
  EXPECT_EQ(size, 0);
}

}  // namespace
}  // namespace zantor::protocol::mieru::log
