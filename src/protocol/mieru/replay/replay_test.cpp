#include "protocol/mieru/replay/replay.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/mieru/common/panic.h"

namespace zantor::protocol::mieru::replay {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ReplayFnv, PublishedValues) {
  struct {
    std::string in;
    uint64_t want;
  } cases[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  for (const auto& c : cases) EXPECT_EQ(computeSignature(bytesOf(c.in)), c.want) << c.in;
}

TEST(ReplayCache, TagsAndGenerations) {
  common::WallTime t0 = common::FromUnixMilli(1'704'110'400'000);
  common::WallTime now = t0;
  common::ScopedWallSource clock([&now] { return now; });

  auto c = ReplayCache::NewCache(100, 6min);
  EXPECT_FALSE(c->IsDuplicate(bytesOf("one"), ""));
  EXPECT_TRUE(c->IsDuplicate(bytesOf("one"), ""));  // the empty tag names no source

  EXPECT_FALSE(c->IsDuplicate(bytesOf("two"), "10.0.0.1:1"));
  EXPECT_FALSE(c->IsDuplicate(bytesOf("two"), "10.0.0.1:1"));  // same source
  EXPECT_TRUE(c->IsDuplicate(bytesOf("two"), "10.0.0.2:1"));
  EXPECT_TRUE(c->IsDuplicate(bytesOf("two"), ""));

  // Remembered for one to two intervals: after one it moves to the older
  // generation and is still found; after more than two it is forgotten.
  now = t0 + 6min + 1s;
  EXPECT_TRUE(c->IsDuplicate(bytesOf("one"), ""));
  now = t0 + 6min + 1s + 12min + 2s;
  EXPECT_FALSE(c->IsDuplicate(bytesOf("one"), ""));

  auto small = ReplayCache::NewCache(2, 6min);
  for (const char* s : {"A", "B", "C"}) EXPECT_FALSE(small->IsDuplicate(bytesOf(s), "")) << s;
  EXPECT_TRUE(small->IsDuplicate(bytesOf("A"), ""));  // found in the older generation

  auto off = ReplayCache::NewCache(0, 6min);
  EXPECT_FALSE(off->IsDuplicate(bytesOf("x"), ""));
  EXPECT_FALSE(off->IsDuplicate(bytesOf("x"), ""));
}

TEST(ReplayCache, BadSettingsAreProgrammingErrors) {
  EXPECT_THROW(ReplayCache::NewCache(-1, 1s), common::ProgrammingError);
  EXPECT_THROW(ReplayCache::NewCache(1, 0ns), common::ProgrammingError);
}

}  // namespace
}  // namespace zantor::protocol::mieru::replay
