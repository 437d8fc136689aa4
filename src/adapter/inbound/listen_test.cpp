/*
 * Checks that the inbound listen settings follow the global keep-alive switch in both directions,
 * reading a new copy from ListenConfig after each change.
 */
#include "adapter/inbound/listen.h"

#include <gtest/gtest.h>

namespace zantor::adapter::inbound {
namespace {

using namespace std::chrono_literals;
namespace keepalive = component::keepalive;

TEST(ListenKeepAlive, FollowsTheKeepAliveSwitch) {
  // Set before the switch moves, since the switch's callback is what refreshes the listen
  // settings.
  keepalive::SetKeepAliveIdle(30s);
  keepalive::SetKeepAliveInterval(10s);
  keepalive::SetDisableKeepAlive(true);
  auto off = ListenConfig();
  EXPECT_LT(off.KeepAlive, runtime::Duration::zero());
  EXPECT_FALSE(off.KeepAliveConfig.Enable);

  keepalive::SetDisableKeepAlive(false);
  auto on = ListenConfig();
  EXPECT_TRUE(on.KeepAliveConfig.Enable);
  EXPECT_EQ(on.KeepAliveConfig.Idle, 30s);
  EXPECT_EQ(on.KeepAliveConfig.Interval, 10s);
  EXPECT_EQ(on.KeepAliveConfig.Count, 0);
  // Global state, so it is cleared for later tests.
  keepalive::SetKeepAliveIdle({});
  keepalive::SetKeepAliveInterval({});
}

}  // namespace
}  // namespace zantor::adapter::inbound
