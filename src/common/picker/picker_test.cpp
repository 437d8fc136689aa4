/*
 * Runs pickers whose attempts succeed, fail, throw or block until their context ends, then checks
 * the value from Wait and the error from Err. The blocking attempts return the context's own
 * error, which shows whether a cancel or the deadline ended them.
 */
#include "common/picker/picker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/net/nettest/wait.h"

namespace zantor::common::picker {
namespace {

using namespace std::chrono_literals;
using Pair = std::pair<std::string, Error>;

// The limit keeps an attempt from blocking forever if the cancel never arrives, since Wait needs
// each attempt to end.
bool waitDone(const Context& ctx) {
  return ctx.Done()->Wait(runtime::DeadlineAfter(10s));
}

TEST(PickerTest, FirstSuccessWinsAndCancelsTheRest) {
  auto [p, ctx] = Picker<std::string>::WithTimeout(runtime::Background(), 10s);
  auto early = Error::New("first failure");
  std::atomic<int> sawCancel{0};
  p->Go([&]() -> Pair { return {"", early}; });
  // The winner waits until the first failure is recorded (not only
  // returned): otherwise the cancelled third attempt could record its error
  // first.
  p->Go([&, picker = p]() -> Pair {
    EXPECT_TRUE(platform::net::nettest::Eventually([&] { return static_cast<bool>(picker->Err()); },
                                                   "the first failure"));
    return {"second", {}};
  });
  p->Go([&, ctx = ctx]() -> Pair {
    if (waitDone(ctx)) ++sawCancel;
    return {"", ctx.Err()};
  });
  auto got = p->Wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "second");
  // Wait returns only after the third attempt has ended, so the count is final here.
  EXPECT_EQ(sawCancel.load(), 1);
  // The third attempt's cancellation error comes later and does not replace the recorded one.
  EXPECT_EQ(p->Err(), early);
  p->Close();
  p->Close();
}

TEST(PickerTest, NoAttemptsAndCloseBeforeWait) {
  {
    auto [p, ctx] = Picker<int>::WithTimeout(runtime::Background(), 10s);
    // With no attempts the wait group is at zero, so Wait returns at once with no value.
    EXPECT_FALSE(p->Wait());
    EXPECT_FALSE(p->Err());
    EXPECT_TRUE(ctx.Err());  // Wait cancels the context
  }
  auto [p, ctx] = Picker<int>::WithTimeout(runtime::Background(), 10s);
  std::atomic<int> canceled{0};
  for (int i = 0; i < 3; ++i) {
    p->Go([&, ctx = ctx]() -> std::pair<int, Error> {
      if (waitDone(ctx) && runtime::Is(ctx.Err(), runtime::ErrCanceled)) ++canceled;
      return {0, ctx.Err()};
    });
  }
  // Cancelling before Wait releases the three blocked attempts; each then fails with the
  // cancellation error, leaving no result.
  p->Close();
  EXPECT_FALSE(p->Wait());
  EXPECT_EQ(canceled.load(), 3);
  EXPECT_TRUE(runtime::Is(p->Err(), runtime::ErrCanceled));
}

TEST(PickerTest, TimeoutEndsTheContextAndThrowsCountAsFailures) {
  auto [p, ctx] = Picker<int>::WithTimeout(runtime::Background(), 50ms);
  p->Go([ctx = ctx]() -> std::pair<int, Error> {
    waitDone(ctx);
    return {0, ctx.Err()};
  });
  EXPECT_FALSE(p->Wait());
  // The deadline error shows that the timeout ended the attempt: Wait cancels only after the
  // attempts are done.
  EXPECT_TRUE(runtime::Is(p->Err(), runtime::ErrContextDeadlineExceeded));

  auto [q, qctx] = Picker<int>::WithTimeout(runtime::Background(), 10s);
  q->Go([]() -> std::pair<int, Error> { throw std::runtime_error("attempt broke"); });
  EXPECT_FALSE(q->Wait());
  ASSERT_TRUE(q->Err());
  // Only the start is compared, because the stack trace follows the thrown text.
  EXPECT_EQ(q->Err().Text().rfind("attempt broke", 0), 0u);
}

}  // namespace
}  // namespace zantor::common::picker
