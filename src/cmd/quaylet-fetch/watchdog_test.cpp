#include "cmd/quaylet-fetch/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "cmd/quaylet-fetch/request.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace quaylet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Where the answer lines go: the run's pieces and the watchdog's line, in
// the order they came.
struct Sink {
  std::mutex mu;
  std::string out;
  int watchdogLines = 0;
  zantor::runtime::SignalPtr watchdogAnswered = zantor::runtime::NewSignal();

  void Run(std::string_view piece) {
    std::lock_guard lk(mu);
    out.append(piece);
  }
  void Expire(std::string_view line) {
    {
      std::lock_guard lk(mu);
      out.append(line);
      watchdogLines++;
    }
    watchdogAnswered->Fire();
  }
  std::string Out() {
    std::lock_guard lk(mu);
    return out;
  }
};

// The elapsedMs of an answer line (-1 when it has none).
int64_t ElapsedOf(const std::string& line) {
  constexpr std::string_view kHead = R"({"elapsedMs":)";
  size_t at = line.find(kHead);
  if (at == std::string::npos) return -1;
  return std::stoll(line.substr(at + kHead.size()));
}

// A fetch whose run ignores its context altogether (a dial stuck in the
// system, say): the watchdog answers at the deadline and its grace while
// the run is still blocked, as the run's own timeout answer would read, and
// the run's answer that comes later is never written.
TEST(Watchdog, AnswersForARunThatIgnoresItsContext) {
  constexpr int64_t kTimeoutMs = 200;
  Sink sink;
  auto release = zantor::runtime::NewSignal();
  bool overtaken = false;
  {
    Watchdog watchdog([&](std::string_view line) { sink.Expire(line); });
    FetchRun blocked = [&](const zantor::runtime::Context&, const CheckedRequest& r) -> Response {
      if (watchdog.Arm(r.Started, Clock::now() + std::chrono::milliseconds(r.TimeoutMS) + kWatchdogGrace)) {
        return Fail("NETWORK", msg::Request);
      }
      release->Wait();
      Response ok;
      ok.OK = true;
      ok.Status = 200;
      ok.Body = "too late";
      return ok;
    };
    std::thread freer([&] {
      // Bounded, so a watchdog that never answers fails the test instead of
      // hanging it.
      EXPECT_TRUE(sink.watchdogAnswered->Wait(zantor::runtime::DeadlineAfter(60s)))
          << "no answer while the run was blocked";
      release->Fire();
    });
    const std::string input = R"({"url":"https://a.test/","timeoutMs":)" + std::to_string(kTimeoutMs) + "}";
    AnswerOnce([&] { return ReadAndFetch(zantor::runtime::Background(), input, blocked); },
               [&](std::string_view piece) {
                 if (!watchdog.ClaimForRun()) {
                   overtaken = true;
                   return;
                 }
                 sink.Run(piece);
               });
    freer.join();
  }
  EXPECT_TRUE(overtaken) << "the run's late answer was not held back";
  const std::string out = sink.Out();
  ASSERT_EQ(sink.watchdogLines, 1) << out;
  const int64_t elapsed = ElapsedOf(out);
  Response timedOut = Fail("NETWORK", msg::Request);
  timedOut.ElapsedMS = elapsed;
  EXPECT_EQ(out, WriteAnswer(timedOut) + "\n");
  // Never before the deadline and its grace; the time it took beyond them
  // is the machine's (well under the grace again on an idle one), bounded
  // here only far enough to tell a late watchdog from a missing one.
  EXPECT_GE(elapsed, kTimeoutMs + kWatchdogGrace.count()) << out;
  EXPECT_LT(elapsed, kTimeoutMs + 10000) << out;
}

// A signal while the run ignores its context: the watchdog answers the
// grace after the signal, not at a deadline a minute away; and a run that
// answers within that grace keeps its answer (the watchdog stays silent).
TEST(Watchdog, ASignalBringsTheDeadlineForward) {
  {
    SCOPED_TRACE("the run stays blocked");
    Sink sink;
    {
      Watchdog watchdog([&](std::string_view line) { sink.Expire(line); });
      const auto start = Clock::now();
      ASSERT_FALSE(watchdog.Arm(start, start + 60s));
      const auto signalled = Clock::now();
      watchdog.Hasten();
      // Bounded far below the minute, so a watchdog that ignores the
      // signal fails the test.
      ASSERT_TRUE(sink.watchdogAnswered->Wait(zantor::runtime::DeadlineAfter(20s))) << "no answer after the signal";
      EXPECT_GE(Clock::now() - signalled, kWatchdogGrace);
      EXPECT_FALSE(watchdog.ClaimForRun());
    }
    const std::string out = sink.Out();
    ASSERT_EQ(sink.watchdogLines, 1) << out;
    Response timedOut = Fail("NETWORK", msg::Request);
    timedOut.ElapsedMS = ElapsedOf(out);
    EXPECT_EQ(out, WriteAnswer(timedOut) + "\n");
    EXPECT_GE(timedOut.ElapsedMS, kWatchdogGrace.count()) << out;
  }
  {
    SCOPED_TRACE("the run answers within the grace");
    // The claim right after the signal normally comes well within the
    // grace; a round where a busy machine held this thread past it shows
    // only that the watchdog then waited the grace, and is tried again.
    bool claimed = false;
    for (int round = 0; round < 10 && !claimed; ++round) {
      Sink sink;
      Clock::duration took{};
      {
        Watchdog watchdog([&](std::string_view line) { sink.Expire(line); });
        const auto start = Clock::now();
        ASSERT_FALSE(watchdog.Arm(start, start + 60s));
        const auto signalled = Clock::now();
        watchdog.Hasten();
        claimed = watchdog.ClaimForRun();
        took = Clock::now() - signalled;
      }
      if (claimed) {
        EXPECT_EQ(sink.Out(), "");
      } else {
        EXPECT_GE(took, kWatchdogGrace) << "the watchdog answered before its grace";
        EXPECT_EQ(sink.watchdogLines, 1) << sink.Out();
      }
    }
    EXPECT_TRUE(claimed) << "the run never kept its answer";
  }
}

// Once the body is being read, the watchdog's answer is the run's own for a
// timeout there: a body read that failed.
TEST(Watchdog, AnswersAsABodyCutOffOnceTheBodyBegun) {
  Sink sink;
  {
    Watchdog watchdog([&](std::string_view line) { sink.Expire(line); });
    const auto start = Clock::now();
    watchdog.BodyBegun();
    ASSERT_FALSE(watchdog.Arm(start, start + 100ms));
    ASSERT_TRUE(sink.watchdogAnswered->Wait(zantor::runtime::DeadlineAfter(20s))) << "no answer";
  }
  const std::string out = sink.Out();
  Response cutOff = Fail("NETWORK", msg::ResponseRead);
  cutOff.ElapsedMS = ElapsedOf(out);
  EXPECT_EQ(out, WriteAnswer(cutOff) + "\n");
}

// The deadline falls around the moment the run begins its answer, which
// takes two pieces: whichever claims first writes, and it writes alone. The
// run's answer is never cut off once begun, and never followed or preceded
// by a second line.
TEST(Watchdog, OneAnswerWhenTheRunFinishesAtTheDeadline) {
  Response ok;
  ok.OK = true;
  ok.Status = 200;
  ok.Body = std::string(260 * 1024, 'b');
  const std::string whole = WriteAnswer(ok) + "\n";
  // How long the run takes to its first piece (quoting most of the body):
  // the deadlines are spread over twice that, so both sides win rounds.
  const auto t0 = Clock::now();
  int64_t firstPiece = -1;
  StreamAnswer(ok, [&](std::string_view) {
    if (firstPiece < 0)
      firstPiece = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  });
  std::mt19937 rng(7);
  int runWon = 0, watchdogWon = 0;
  for (int round = 0; round < 100; round++) {
    Sink sink;
    {
      Watchdog watchdog([&](std::string_view line) { sink.Expire(line); });
      const auto start = Clock::now();
      ASSERT_FALSE(watchdog.Arm(start, start + std::chrono::microseconds(rng() % (2 * firstPiece + 1))));
      AnswerOnce([&] { return ok; },
                 [&](std::string_view piece) {
                   if (watchdog.ClaimForRun()) sink.Run(piece);
                 });
    }
    const std::string out = sink.Out();
    if (sink.watchdogLines == 0) {
      ASSERT_TRUE(out == whole) << "round " << round << ": the run's answer was cut or mixed, " << out.size()
                                << " bytes of " << whole.size();
      runWon++;
    } else {
      ASSERT_EQ(sink.watchdogLines, 1) << "round " << round;
      ASSERT_EQ(out.find('\n'), out.size() - 1) << "round " << round << ": " << out.substr(0, 200);
      ASSERT_EQ(out.rfind(R"({"elapsedMs":)", 0), 0u) << "round " << round << ": " << out.substr(0, 200);
      watchdogWon++;
    }
  }
  // Which side wins a round is the machine's doing; both are right.
  RecordProperty("run", runWon);
  RecordProperty("watchdog", watchdogWon);
}

// A watchdog that cannot start is a task that cannot start: Arm says so
// (the tool answers at once), nothing is armed, and the run's answer stays
// its own.
TEST(Watchdog, ArmFailsWithoutATask) {
  Sink sink;
  Watchdog watchdog([&](std::string_view line) { sink.Expire(line); });
  zantor::runtime::detail::FailNextGoOnThisThreadForTesting(1);
  zantor::runtime::Error e = watchdog.Arm(Clock::now(), Clock::now());
  ASSERT_TRUE(e);
  EXPECT_TRUE(zantor::runtime::Is(e, zantor::runtime::ErrNoTask)) << e.Text();
  EXPECT_TRUE(watchdog.ClaimForRun());
  EXPECT_EQ(sink.watchdogLines, 0);
}

}  // namespace
}  // namespace quaylet
