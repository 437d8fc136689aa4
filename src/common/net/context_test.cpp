/*
 * Checks both outcomes of the done function over an in-memory pipe: the context ended first, so
 * the connection is closed and the holder gets the context's error, or done came first and
 * disarmed the watcher. A context that cannot end and one that ends by timeout are covered too.
 */
#include "common/net/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/net/deadline/pipe.h"
#include "platform/net/nettest/wait.h"
#include "runtime/task.h"

namespace zantor::common::net {
namespace {

using namespace std::chrono_literals;
using runtime::Error;

TEST(SetupContextForConn, HolderGetsTheContextErrorOnlyAfterTheContextEnded) {
  struct Case {
    const char* name;
    bool cancelFirst;
    Error start;
    bool wantCanceled;
  };
  const Error io = Error::New("io failure");
  for (const Case& c :
       {Case{"ended: no error replaced", true, Error{}, true},
        Case{"ended: io error replaced", true, io, true}, Case{"live: holder untouched", false, io, false}}) {
    SCOPED_TRACE(c.name);
    auto [a, b] = deadline::Pipe();
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    ContextDoneFunc done = SetupContextForConn(ctx, a);
    if (c.cancelFirst) cancel();
    Error holder = c.start;
    done(&holder);
    // The stored decision is used again: after a cancel it finds closed already fired and writes
    // the same context error.
    done(&holder);  // again: harmless
    if (c.wantCanceled) {
      EXPECT_TRUE(runtime::Is(holder, runtime::ErrCanceled));
      uint8_t p[1];
      EXPECT_TRUE(runtime::Is(a->Read(p).err, deadline::ErrClosedPipe)) << "the connection was closed";
    } else {
      EXPECT_EQ(holder, c.start);
      // An armed watcher would start its task as the context ends; once
      // every task has ended, the connection is still open.
      const size_t tasks = runtime::RunningTasks();
      // done has run by now, so this cancel must find no callback left to close the pipe.
      cancel();
      EXPECT_TRUE(platform::net::nettest::TasksBackTo(tasks));
      EXPECT_FALSE(a->SetDeadline(runtime::kNoDeadline)) << "disarmed: the connection stays open";
    }
    // Without a holder there is nowhere to store an error, even when the context has one.
    done(nullptr);
  }
}

TEST(SetupContextForConn, ContextThatNeverEndsReturnsAtOnce) {
  auto [a, b] = deadline::Pipe();
  // done returns here only if stop answers true, since nothing would fire closed.
  ContextDoneFunc done = SetupContextForConn(runtime::Background(), a);
  Error err;
  done(&err);  // used to wait for a watcher that never runs
  EXPECT_FALSE(err);
  EXPECT_FALSE(a->SetDeadline(runtime::kNoDeadline)) << "the connection stays open";
}

TEST(SetupContextForConn, DeadlineOfTheContextIsReported) {
  auto [a, b] = deadline::Pipe();
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 20ms);
  ContextDoneFunc done = SetupContextForConn(ctx, a);
  uint8_t p[1];
  // Nobody writes to b, so only the close made at about 20ms can end this read; done then replaces
  // the pipe's error with the deadline error.
  Error err = a->Read(p).err;  // blocks until the watcher closes the pipe
  EXPECT_TRUE(runtime::Is(err, deadline::ErrClosedPipe));
  done(&err);
  EXPECT_TRUE(runtime::Is(err, runtime::ErrContextDeadlineExceeded));
  cancel();
}

}  // namespace
}  // namespace zantor::common::net
