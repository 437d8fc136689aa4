#include "platform/lua/state.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zantor::platform::lua {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<State> open(const Limits& limits = {}) {
  auto s = State::New(limits);
  EXPECT_TRUE(s.ok());
  EXPECT_FALSE((*s)->OpenLibraries());
  return std::move(s).value();
}

TEST(LuaState, OnlyTheFourLibrariesAreOpen) {
  auto s = open();
  EXPECT_FALSE(s->Run(R"(
    assert(type(string.format) == "function" and type(table.concat) == "function")
    assert(type(math.floor) == "function" and type(pcall) == "function")
    assert(io == nil and os == nil and package == nil and debug == nil and coroutine == nil)
    assert(require == nil)
  )", "t"));
}

// A script that never ends, in each shape a hook has to catch, ends at the
// deadline with an error, and the state stays usable afterwards.
TEST(LuaState, DeadlineEndsEveryKindOfEndlessScript) {
  const char* scripts[] = {
      "while true do end",
      "for i = 1, 1e15 do end",
      "local function f() return f() end f()",  // a tail call: no frame grows
      "while true do pcall(function() while true do end end) end",
      "while true do pcall(error, 'x') end",
  };
  auto s = open();
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    s->SetDeadline(runtime::Now() + 50ms);
    auto start = std::chrono::steady_clock::now();
    runtime::Error e = s->Run(script, "t");
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find("deadline exceeded"), std::string::npos) << e.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    s->ClearDeadline();
    EXPECT_FALSE(s->Run("local x = 1 + 1", "t"));
  }
}

TEST(LuaState, CallDepthIsLimited) {
  auto s = open();
  // The chunk and f's frames: 100 deep passes, 200 deep does not.
  EXPECT_FALSE(s->Run("local function f(n) if n > 0 then return 1 + f(n - 1) end return 0 end f(100)", "t"));
  runtime::Error e = s->Run("local function f(n) if n > 0 then return 1 + f(n - 1) end return 0 end f(200)", "t");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("call depth exceeds 128 frames"), std::string::npos) << e.Text();
  // An error that unwinds many frames leaves nothing counted behind.
  for (int i = 0; i < 5; i++) {
    EXPECT_FALSE(s->Run("local function f(n) if n == 0 then error('x') end f(n - 1) end "
                        "assert(not pcall(f, 100)) assert(not pcall(f, 100))",
                        "t"));
  }
}

TEST(LuaState, MemoryIsCapped) {
  auto s = open({.memoryBytes = 4 << 20});
  runtime::Error e = s->Run("local s = string.rep('x', 2^30)", "t");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "not enough memory");
  runtime::Error grow = s->Run("local t = {} for i = 1, 1e7 do t[i] = i end", "t");
  ASSERT_TRUE(grow);
  EXPECT_EQ(grow.Text(), "not enough memory");
  EXPECT_LE(s->MemoryInUse(), size_t(4 << 20));
  EXPECT_FALSE(s->Run("local s = string.rep('x', 1000)", "t"));
}

}  // namespace
}  // namespace zantor::platform::lua
