#include "component/slowdown/slowdown.h"

#include <gtest/gtest.h>

namespace zantor::component::slowdown {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, ForAttempt) {
  Backoff zero;
  EXPECT_EQ(zero.ForAttempt(0), Nanos(100ms));
  EXPECT_EQ(zero.ForAttempt(1), Nanos(200ms));
  EXPECT_EQ(zero.ForAttempt(6), Nanos(6400ms));
  EXPECT_EQ(zero.ForAttempt(7), Nanos(10s));
  EXPECT_EQ(zero.ForAttempt(5000), Nanos(10s));  // overflows to the maximum
  Backoff same(2, false, 50ms, 50ms);
  EXPECT_EQ(same.ForAttempt(3), Nanos(50ms));
  Backoff engine(2, true, 10ms, 1s);
  EXPECT_EQ(engine.ForAttempt(0), Nanos(10ms));
  for (int i = 0; i < 200; ++i) {
    Nanos d = engine.ForAttempt(2);
    EXPECT_GE(d, Nanos(10ms));
    EXPECT_LT(d, Nanos(40ms));
    EXPECT_LE(engine.ForAttempt(30), Nanos(1s));
  }
}

TEST(SlowDown, WaitsFromTheTwelfthAttemptAndResets) {
  auto s = SlowDown::New();
  const runtime::Error fail = runtime::Error::New("dial failed");
  int calls = 0;
  std::function<runtime::Result<int>()> failing = [&]() -> runtime::Result<int> {
    ++calls;
    return fail;
  };
  // An ended context shows whether a call would wait: a waiting call
  // returns the context's error without running the operation.
  auto [done, cancel] = runtime::WithCancel(runtime::Background());
  cancel();
  for (int i = 0; i < 11; ++i) EXPECT_TRUE(Do(*s, done, failing).error() == fail);
  EXPECT_EQ(calls, 11);
  EXPECT_TRUE(Do(*s, done, failing).error() == runtime::ErrCanceled);
  EXPECT_EQ(calls, 11);
  // With a live context it waits (10 ms) and runs.
  EXPECT_TRUE(Do(*s, runtime::Background(), failing).error() == fail);
  EXPECT_EQ(calls, 12);
  std::function<runtime::Result<int>()> ok = [] { return runtime::Result<int>(7); };
  EXPECT_EQ(*Do(*s, runtime::Background(), ok), 7);
  EXPECT_EQ(s->errTimes.load(), 0);
  EXPECT_EQ(s->backoff().attempt.load(), 0u);
  EXPECT_TRUE(Do(*s, done, failing).error() == fail);  // no wait again
}

TEST(SlowDown, AnEndedContextWinsOverAnElapsedBackOff) {
  Backoff none(2, false, 1ns, 1ns);
  SlowDown s(&none);
  auto [done, cancel] = runtime::WithCancel(runtime::Background());
  cancel();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s.Wait(done), runtime::ErrCanceled);
  EXPECT_FALSE(s.Wait(runtime::Background()));
}

}  // namespace
}  // namespace zantor::component::slowdown

#include "component/slowdown/dialer.h"

namespace zantor::component::slowdown {
namespace {

// A dialer whose dials fail until told otherwise, counting its calls.
class FlakyDialer final : public constant::Dialer {
 public:
  std::atomic<int> calls{0};
  std::atomic<bool> fail{true};
  runtime::Result<platform::net::ConnPtr> DialContext(const runtime::Context&, std::string_view,
                                                      std::string_view) override {
    ++calls;
    if (fail) return runtime::Error::New("refused");
    return platform::net::ConnPtr();
  }
  runtime::Result<platform::net::PacketConnPtr> ListenPacket(const runtime::Context&, std::string_view,
                                                             std::string_view,
                                                             const platform::net::AddrPort&) override {
    ++calls;
    return runtime::Error::New("refused");
  }
};

TEST(SlowDownDialer, DialsAndListensShareOneBackOff) {
  auto inner = std::make_shared<FlakyDialer>();
  SlowDownDialer d(inner, SlowDown::New());
  auto [done, cancel] = runtime::WithCancel(runtime::Background());
  cancel();
  // Eleven failures in a row, dials and listens mixed, cost nothing; the
  // twelfth attempt waits first (and gives up with the ended context).
  for (int i = 0; i < 11; ++i) {
    if (i % 2) {
      EXPECT_FALSE(d.DialContext(done, "udp", "10.0.0.1:51820").ok());
    } else {
      EXPECT_FALSE(d.ListenPacket(done, "udp", "", {}).ok());
    }
  }
  EXPECT_EQ(inner->calls.load(), 11);
  EXPECT_TRUE(d.DialContext(done, "udp", "10.0.0.1:51820").error() == runtime::ErrCanceled);
  EXPECT_EQ(inner->calls.load(), 11);
  inner->fail = false;
  EXPECT_TRUE(d.DialContext(runtime::Background(), "udp", "10.0.0.1:51820").ok());
  EXPECT_TRUE(d.DialContext(done, "udp", "10.0.0.1:51820").ok());  // no wait after a success
}

}  // namespace
}  // namespace zantor::component::slowdown
