/*
 * Brackets the engine time between two wall clock readings, at zero offset and then 90 seconds
 * behind.
 */
#include "ntp/time.h"

#include <gtest/gtest.h>

namespace zantor::ntp {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(EngineTime, WallTimePlusOffset) {
  ASSERT_EQ(Offset(), 0ns);
  Time before = system_clock::now();
  Time t = EngineTime();
  Time after = system_clock::now();
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);

  SetOffset(-90s);
  before = system_clock::now();
  t = EngineTime();
  after = system_clock::now();
  // The offset is process-wide, so it returns to zero before the checks.
  SetOffset(0ns);
  EXPECT_LE(before - 90s, t);
  EXPECT_LE(t, after - 90s);
}

}  // namespace
}  // namespace zantor::ntp
