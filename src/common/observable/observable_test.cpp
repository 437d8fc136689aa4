/*
 * Drives an observable from a source channel and reads what its subscribers receive. The tests
 * cover delivery order, leaving early, the end of the source and repeated closing.
 */
#include "common/observable/observable.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zantor::common::observable {
namespace {

using runtime::ChanStatus;
using namespace std::chrono_literals;

// Each call gives a fresh deadline, so a lost item or close fails the test instead of hanging it.
runtime::TimePoint soon() {
  return runtime::DeadlineAfter(5s);
}

TEST(Observable, FansOutInOrderAndUnsubscribes) {
  auto src = std::make_shared<runtime::Chan<int>>(0);
  auto o = Observable<int>::New(src);
  // Both subscribe before the first send, because an item goes only to the listeners registered
  // when it is handed out.
  auto a = o->Subscribe();
  auto b = o->Subscribe();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());

  for (int i = 1; i <= 3; ++i) ASSERT_EQ(src->Send(i, soon()), ChanStatus::Ok);
  for (auto* sub : {&*a, &*b}) {
    for (int want = 1; want <= 3; ++want) {
      int got = 0;
      ASSERT_EQ((*sub)->Recv(got, soon()), ChanStatus::Ok);
      EXPECT_EQ(got, want);
    }
  }

  o->Unsubscribe(*a);
  int got = 0;
  EXPECT_EQ((*a)->Recv(got, soon()), ChanStatus::Closed);
  o->Unsubscribe(*a);  // unknown now: nothing happens
  ASSERT_EQ(src->Send(4, soon()), ChanStatus::Ok);
  ASSERT_EQ((*b)->Recv(got, soon()), ChanStatus::Ok);
  EXPECT_EQ(got, 4);

  src->Close();
  EXPECT_TRUE(o->Stopped()->Wait(soon()));
}

TEST(Observable, EndOfSourceClosesEverything) {
  auto src = std::make_shared<runtime::Chan<int>>(0);
  auto o = Observable<int>::New(src);
  auto sub = o->Subscribe();
  ASSERT_TRUE(sub.ok());
  src->Close();
  // The serving task closes subscribers and sets done before it fires this signal, so the checks
  // below do not race with it.
  ASSERT_TRUE(o->Stopped()->Wait(soon()));
  int got = 0;
  EXPECT_EQ((*sub)->Recv(got, soon()), ChanStatus::Closed);
  auto late = o->Subscribe();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), ErrObservableClosed());
}

TEST(Subscriber, CloseTwiceClosesOnce) {
  Subscriber<int> s;
  s.Close();
  EXPECT_TRUE(s.Out()->Closed());
  s.Close();
  EXPECT_TRUE(s.Out()->Closed());
  s.Emit(1);  // dropped, no wait
  EXPECT_EQ(s.Out()->Len(), 0u);
}

}  // namespace
}  // namespace zantor::common::observable
