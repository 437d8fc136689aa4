/*
 * Checks the log from both of its ends: the lines that reach the sink and the events that reach a
 * subscriber. The fixture points the sink at memory and subscribes before each of its tests, so a
 * log call there passes through the serving task before its line can be printed. Tests read events
 * back in the order they were logged. Sink and level belong to the whole process, which is why the
 * fixture sets them at the start and again at the end.
 */
#include "log/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/net/nettest/wait.h"

namespace zantor::log {
namespace {

using namespace std::chrono_literals;
using runtime::ChanStatus;

class captureWriter : public runtime::Writer {
 public:
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    text.append(p.begin(), p.end());
    return {p.size(), {}};
  }
  std::string take() {
    std::lock_guard lk(mu);
    // The exchange leaves the text empty, so a later take sees only lines written after this one.
    return std::exchange(text, {});
  }
  std::mutex mu;
  std::string text;
};

// Every test captures the sink, so nothing reaches the terminal.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    out = std::make_shared<captureWriter>();
    SetOutput(out);
    SetLevel(LogLevel::Info);
    // With a subscriber present, debug messages are formatted and published even though the level
    // is info.
    auto s = Subscribe();
    ASSERT_TRUE(s.ok());
    sub = *s;
  }
  void TearDown() override {
    Unsubscribe(sub);
    SetOutput(nullptr);
    SetLevel(LogLevel::Info);
  }
  Event next() {
    Event e;
    // The deadline turns a lost event into a failed expectation instead of a hang.
    EXPECT_EQ(sub->Recv(e, runtime::DeadlineAfter(5s)), ChanStatus::Ok);
    return e;
  }

  std::shared_ptr<captureWriter> out;
  Subscription sub;
};

TEST(LogLevel, Texts) {
  struct Case {
    std::string_view text;
    int want;  // -1: refused
  } cases[] = {{"debug", 0},  {"INFO", 1},  {"WARNING", 2}, {"Error", 3},
               {"silent", 4}, {"warn", -1}, {"", -1},       {" info", -1}};
  // Case does not matter, but the short form "warn" and the leading blank in " info" are refused:
  // nothing is abbreviated or trimmed.
  for (const auto& c : cases) {
    auto r = UnmarshalText(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Text(), "invalid log-level");
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(static_cast<int>(*r), c.want);
    }
  }
  EXPECT_EQ(String(static_cast<LogLevel>(7)), "unknown");
  EXPECT_EQ(String(static_cast<LogLevel>(-1)), "unknown");
  EXPECT_EQ(MarshalText(LogLevel::Warning), "warning");
  EXPECT_EQ((Event{LogLevel::Error, "x"}.Type()), "error");
}

TEST_F(Log, GlobalLevelDecidesWhatIsPrinted) {
  struct Case {
    LogLevel global;
    std::string want;
  } cases[] = {
      {LogLevel::Debug, "DIWE"}, {LogLevel::Info, "IWE"}, {LogLevel::Warning, "WE"},
      {LogLevel::Error, "E"},    {LogLevel::Silent, ""},
  };
  for (const auto& c : cases) {
    SetLevel(c.global);
    Debugln("m={}", "D");
    Infoln("m={}", "I");
    Warnln("m={}", "W");
    Errorln("m={}", "E");
    std::string printed = out->take();
    std::string got;
    // The probe letters set the order of the result, so this checks which messages were printed,
    // not their order. At level warning only W and E are found, giving "WE".
    for (char k : std::string("DIWE")) {
      if (printed.find(std::string("msg=\"m=") + k + "\"") != std::string::npos) got.push_back(k);
    }
    EXPECT_EQ(got, c.want) << String(c.global);
    // Every message is published whatever the level.
    for (char k : std::string("DIWE")) EXPECT_EQ(next().Payload, std::string("m=") + k);
  }
  SetLevel(LogLevel::Debug);
  // Silent is 4 and the global level is 0, so a plain "at least" comparison would let it through;
  // it has to be refused on its own. The same goes for the value 9.
  print(LogLevel::Silent, "never");
  print(static_cast<LogLevel>(9), "never");
  EXPECT_EQ(out->take(), "");
}

TEST_F(Log, DebugIsPublishedButNotPrinted) {
  Debugln("dial {} failed: {}", "1.2.3.4:80", 7);
  Event e = next();
  EXPECT_EQ(e.LogLevel, LogLevel::Debug);
  EXPECT_EQ(e.Payload, "dial 1.2.3.4:80 failed: 7");
  EXPECT_EQ(e.Type(), "debug");
  EXPECT_EQ(out->take(), "");
}

TEST_F(Log, LineHasFullTimeStampAndQuotedMessage) {
  Warnln("two\nlines \"q\"");
  std::string line = out->take();
  // The message holds a real newline and real quotes, and the pattern wants both escaped, so one
  // message stays one line. The match must cover the whole text: a second line would fail it.
  std::regex form(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}(Z|[+-]\d\d:\d\d)" level=warning msg="two\\nlines \\"q\\""
)re");
  EXPECT_TRUE(std::regex_match(line, form)) << line;
  next();
}

// The event channel has no buffer: with the serving task stuck on a full
// subscriber, a log call cannot return until someone drains it.
TEST_F(Log, CallWaitsForTheServingTask) {
  // One event more than the buffer holds still does not block this loop: the serving task accepts
  // the last one and only then gets stuck delivering it.
  for (size_t i = 0; i <= common::observable::kSubscriberBuffer; ++i) Debugln("fill {}", i);
  // The serving task now holds one more event than the subscriber has room for.
  std::atomic<bool> returned{false};
  std::atomic<pid_t> caller{0};
  std::thread t([&] {
    caller = platform::net::nettest::ThreadId();
    Debugln("blocked");
    returned = true;
  });
  EXPECT_TRUE(platform::net::nettest::Blocked(caller, "the log call"));
  EXPECT_FALSE(returned.load());
  // Draining has to come before the join. Each receive makes room, the task delivers the event it
  // holds and can then accept "blocked"; joining first would wait forever.
  for (size_t i = 0; i <= common::observable::kSubscriberBuffer; ++i) {
    EXPECT_EQ(next().Payload, fmt::format("fill {}", i));
  }
  EXPECT_EQ(next().Payload, "blocked");
  t.join();
  EXPECT_TRUE(returned.load());
}

TEST_F(Log, SingLoggerJoinsValues) {
  singLogger l;
  // Only 1 and 2 are neighbours that are both not text, so the single added blank falls between
  // them.
  l.Debug("conn ", 1, 2, " closed");
  Event e = next();
  EXPECT_EQ(e.LogLevel, LogLevel::Debug);
  EXPECT_EQ(e.Payload, "conn 1 2 closed");
  l.TraceContext(runtime::Context(), "ctx:", 3.5);
  EXPECT_EQ(next().Payload, "ctx:3.5");
  l.Info("ignored");
  l.Warn("ignored");
  l.Error("bad", "thing");
  // Info and Warn publish nothing, so the next event is already the one from Error.
  e = next();
  EXPECT_EQ(e.LogLevel, LogLevel::Error);
  EXPECT_EQ(e.Payload, "badthing");
  EXPECT_NE(out->take().find("msg=\"badthing\""), std::string::npos);
}

}  // namespace
}  // namespace zantor::log
