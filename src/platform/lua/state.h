// A Lua 5.1 interpreter state with the limits an untrusted-script host
// needs: memory capped by the allocator, a call-depth limit and a deadline
// enforced by hooks, only the base, string, table and math libraries.
//
// The interpreter's own header stays out of this one (and so out of every
// file that includes it): users that push values include <lua.hpp> in
// their .cpp files and reach the raw state through L().
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/result.h"

struct lua_State;
struct lua_Debug;

namespace zantor::platform::lua {

struct Limits {
  // Every allocation of the state counts; one that would pass this fails
  // as "not enough memory" inside the script.
  size_t memoryBytes = 16 << 20;
  // Frames on the call stack (Lua and host functions, the main chunk
  // included).
  int maxCallDepth = 128;
  // Slots reserved at creation. Lua 5.1 grows the stack by its own rules
  // past that: a Lua function has at most 250 registers and a host
  // function may reserve at most 8,000 slots (LUAI_MAXCSTACK), both fixed
  // when the library was compiled, so a cap on the whole stack (16,384
  // slots in our settings) is not something 5.1 can be told; the call-depth
  // limit and the memory cap bound it instead.
  int initialStackSlots = 1024;
};

class State {
 public:
  static runtime::Result<std::unique_ptr<State>> New(const Limits& limits = {});
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  lua_State* L() const { return l_; }

  // Opens base, string, table and math, and nothing else: 5.1's base
  // library brings the coroutine table along, which is removed again.
  runtime::Error OpenLibraries();

  // While set, every call and every few hundred instructions check the
  // clock and raise "deadline exceeded" once it has passed. Both hooks are
  // needed: a loop that calls pcall around an endless loop would catch the
  // count hook's error forever, but the call hook fires when it calls
  // pcall again, outside that pcall's protection.
  void SetDeadline(runtime::TimePoint deadline) { deadline_ = deadline; }
  void ClearDeadline() { deadline_ = runtime::kNoDeadline; }

  // Loads text as one chunk named name and runs it, in protected mode.
  runtime::Error Run(std::string_view text, std::string_view name);
  // lua_pcall of the function below nargs arguments, expecting nresults;
  // the error is the script's error text.
  runtime::Error Call(int nargs, int nresults);
  // Runs fn(L) with ud as its light user datum argument, in protected mode:
  // the way to run set-up code whose allocations may fail.
  runtime::Error Protected(int (*fn)(lua_State*), void* ud);

  size_t MemoryInUse() const { return used_; }

 private:
  State() = default;
  static void* alloc(void* ud, void* ptr, size_t osize, size_t nsize);
  static void hook(lua_State* L, lua_Debug* ar);
  runtime::Error errorFromStack(int status);

  lua_State* l_ = nullptr;
  size_t used_ = 0;
  size_t limit_ = 0;
  int maxDepth_ = 0;
  runtime::TimePoint deadline_ = runtime::kNoDeadline;
};

}  // namespace zantor::platform::lua
