/*
 * Checks the session pool's limit, expiry, handout order and shutdown against a fake session that
 * is no more than a state word and a close count. The table's cases each get a pool of their own
 * but share one manual clock, so what counts is how far a case moves time after parking. The test
 * of waiting uses real threads: one blocks in Close while the other ends the drain task that holds
 * it up.
 */
#include "protocol/snell/internal/reuse/pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/nettest/wait.h"

namespace zantor::protocol::snell::reuse {
namespace {

using namespace std::chrono_literals;

// Starts active, as a session does while a stream is on it. closes counts switches into the closed
// state, not calls, so closing it once more leaves the count alone.
struct fakeSession {
  std::atomic<uint32_t> state{StateActive};
  std::atomic<int> closes{0};
  std::atomic<uint32_t>& ReuseState() { return state; }
  runtime::Error Close() {
    if (state.exchange(StateClosed) != StateClosed) ++closes;
    return {};
  }
};
using S = std::shared_ptr<fakeSession>;

// Held by a shared_ptr because arming the expiry timer takes a weak pointer from the pool itself.
std::shared_ptr<Pool<fakeSession>> newPool() {
  auto p = std::make_shared<Pool<fakeSession>>();
  p->Init();
  return p;
}

S idle() {
  auto s = std::make_shared<fakeSession>();
  s->state = StateIdle;
  return s;
}

TEST(SnellSessionPool, ParksAtMostTenFreshIdleSessions) {
  runtime::ManualClock clock;
  struct Case {
    std::string name;
    std::function<void(Pool<fakeSession>&, runtime::ManualClock&)> run;
  } cases[] = {
      {"an eleventh park is refused and closed; a closed one makes room",
       [](Pool<fakeSession>& p, runtime::ManualClock&) {
         std::vector<S> ss;
         for (int i = 0; i < 10; ++i) {
           ss.push_back(idle());
           EXPECT_TRUE(p.MoveToPool(ss.back(), StateIdle, false));
         }
         auto eleventh = idle();
         EXPECT_FALSE(p.MoveToPool(eleventh, StateIdle, false));
         EXPECT_EQ(eleventh->closes, 1);
         // The sweep at the start of MoveToPool drops closed entries before the limit is checked:
         // ten entries become nine, and the twelfth session makes ten again.
         ss[3]->Close();
         auto twelfth = idle();
         EXPECT_TRUE(p.MoveToPool(twelfth, StateIdle, false));
         EXPECT_EQ(p.Size(), 10u);
         EXPECT_EQ(ss[3]->closes, 1);  // removed, not closed again
       }},
      {"179 s old is handed out, 181 s old is closed",
       [](Pool<fakeSession>& p, runtime::ManualClock& c) {
         auto old = idle(), young = idle();
         p.MoveToPool(old, StateIdle, false);
         c.Advance(2s);
         p.MoveToPool(young, StateIdle, false);
         // Take now runs at 181 s: old was parked at 0 and is past the limit, young was parked at
         // 2 and is 179 s old.
         c.Advance(179s);
         auto t = p.Take();
         EXPECT_EQ(t.session, young);
         EXPECT_EQ(t.session->state, StateActive);
         EXPECT_EQ(old->closes, 1);
       }},
      {"draining sessions stay parked and are skipped",
       [](Pool<fakeSession>& p, runtime::ManualClock&) {
         auto d = std::make_shared<fakeSession>();
         d->state = StateDraining;
         auto i = idle();
         p.MoveToPool(d, StateDraining, false);
         p.MoveToPool(i, StateIdle, false);
         // d is the older one, but the switch from idle to active fails on it, so the walk goes on
         // to i and leaves d parked.
         EXPECT_EQ(p.Take().session, i);
         EXPECT_EQ(p.Take().session, nullptr);
         EXPECT_EQ(p.Size(), 1u);
         d->state = StateIdle;  // drained
         EXPECT_EQ(p.Take().session, d);
       }},
      {"a closed pool takes nothing and parks nothing",
       [](Pool<fakeSession>& p, runtime::ManualClock&) {
         auto parked = idle();
         p.MoveToPool(parked, StateIdle, false);
         EXPECT_FALSE(p.Close());
         EXPECT_EQ(parked->closes, 1);
         EXPECT_FALSE(p.Close());  // twice: nothing more
         auto t = p.Take();
         EXPECT_TRUE(t.closed);
         EXPECT_EQ(t.session, nullptr);
         auto late = idle();
         EXPECT_FALSE(p.MoveToPool(late, StateIdle, false));
         EXPECT_EQ(late->closes, 1);
       }},
      {"the expiry timer ends when the pool is empty and starts again",
       [](Pool<fakeSession>& p, runtime::ManualClock& c) {
         auto s = idle();
         p.MoveToPool(s, StateIdle, false);
         EXPECT_TRUE(p.Ticking());
         // At 180 s the session is exactly at the limit, and the comparison is strict, so that
         // tick still keeps it.
         c.Advance(200s);  // ticks every 20 s; the first past 180 s closes it
         EXPECT_EQ(s->closes, 1);
         EXPECT_EQ(p.Size(), 0u);
         EXPECT_FALSE(p.Ticking());
         p.MoveToPool(idle(), StateIdle, false);
         EXPECT_TRUE(p.Ticking());
       }},
      {"Reset closes the parked sessions and the pool stays usable",
       [](Pool<fakeSession>& p, runtime::ManualClock&) {
         auto s = idle();
         p.MoveToPool(s, StateIdle, false);
         p.Reset();
         EXPECT_EQ(s->closes, 1);
         auto t = idle();
         EXPECT_TRUE(p.MoveToPool(t, StateIdle, false));
         EXPECT_EQ(p.Take().session, t);
       }},
  };
  // The Close after each case also stops the pool's timer, so moving the shared clock later sets
  // nothing off in an earlier pool.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = newPool();
    c.run(*p, clock);
    p->Close();
  }
}

TEST(SnellSessionPool, NeverSetUpParksNothing) {
  auto p = std::make_shared<Pool<fakeSession>>();
  auto s = idle();
  EXPECT_FALSE(p->MoveToPool(s, StateIdle, false));
  EXPECT_EQ(s->closes, 1);
  EXPECT_FALSE(p->Close());
  EXPECT_TRUE(p->IsClosed());
}

TEST(SnellSessionPool, CloseWaitsForDrainTasks) {
  auto p = newPool();
  auto d = std::make_shared<fakeSession>();
  d->state = StateDraining;
  // The true raises the pool's drain count, which only DrainDone lowers; Close cannot return
  // before that.
  ASSERT_TRUE(p->MoveToPool(d, StateDraining, true));
  // Draining without a task of its own adds nothing to wait for.
  ASSERT_TRUE(p->MoveToPool(std::make_shared<fakeSession>(), StateDraining, false));
  std::atomic<bool> drainDone{false}, closed{false};
  std::atomic<pid_t> closerId{0};
  // The drain ends once Close waits for it.
  std::thread drain([&] {
    EXPECT_TRUE(platform::net::nettest::Blocked(closerId, "Close"));
    // Set before DrainDone, since the closer may run on and check it as soon as the count drops.
    drainDone = true;
    p->DrainDone();
  });
  std::thread closer([&] {
    closerId = platform::net::nettest::ThreadId();
    p->Close();
    closed = true;
    EXPECT_TRUE(drainDone.load());
  });
  closer.join();
  drain.join();
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace zantor::protocol::snell::reuse
