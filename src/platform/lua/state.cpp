#include "platform/lua/state.h"

#include <lua.hpp>

#include <cstdlib>
#include <string>

namespace zantor::platform::lua {

using runtime::Error;
using runtime::Result;

namespace {

// Instructions between two looks at the clock: a look costs about as much
// as a few dozen instructions, and a thousand take a few microseconds.
constexpr int kCountStep = 1000;

int openLibraries(lua_State* L) {
  static const luaL_Reg libs[] = {
      {"", luaopen_base},
      {LUA_STRLIBNAME, luaopen_string},
      {LUA_TABLIBNAME, luaopen_table},
      {LUA_MATHLIBNAME, luaopen_math},
  };
  for (const luaL_Reg& lib : libs) {
    lua_pushcfunction(L, lib.func);
    lua_pushstring(L, lib.name);
    lua_call(L, 1, 0);
  }
  lua_pushnil(L);
  lua_setglobal(L, LUA_COLIBNAME);
  return 0;
}

}  // namespace

void* State::alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* s = static_cast<State*>(ud);
  if (nsize == 0) {
    std::free(ptr);
    s->used_ -= osize;
    return nullptr;
  }
  // Only growth is refused: Lua 5.1 takes a shrinking reallocation to
  // succeed always.
  if (nsize > osize && s->used_ - osize + nsize > s->limit_) return nullptr;
  void* p = std::realloc(ptr, nsize);
  if (!p) return nullptr;
  s->used_ = s->used_ - osize + nsize;
  return p;
}

void State::hook(lua_State* L, lua_Debug* ar) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  auto* s = static_cast<State*>(ud);
  // i_ci is the number of frames above the host's own (Lua 5.1 fills it in
  // for every hook). A counter kept by call and return events would drift:
  // an error that unwinds frames sends no return events. Tail calls reuse
  // their frame, so they do not count, as they take no stack.
  if (ar->event == LUA_HOOKCALL && ar->i_ci > s->maxDepth_) {
    luaL_error(L, "call depth exceeds %d frames", s->maxDepth_);
  }
  if (s->deadline_ != runtime::kNoDeadline && runtime::Now() >= s->deadline_) luaL_error(L, "deadline exceeded");
}

Result<std::unique_ptr<State>> State::New(const Limits& limits) {
  std::unique_ptr<State> s(new State());
  s->limit_ = limits.memoryBytes;
  s->maxDepth_ = limits.maxCallDepth;
  s->l_ = lua_newstate(&State::alloc, s.get());
  if (!s->l_) return Error::New("lua: cannot create state: not enough memory");
  if (!lua_checkstack(s->l_, limits.initialStackSlots)) return Error::New("lua: cannot reserve stack");
  lua_sethook(s->l_, &State::hook, LUA_MASKCALL | LUA_MASKCOUNT, kCountStep);
  return s;
}

State::~State() {
  if (l_) lua_close(l_);
}

Error State::errorFromStack(int status) {
  std::string text;
  if (const char* m = lua_tostring(l_, -1)) {
    size_t n = 0;
    m = lua_tolstring(l_, -1, &n);
    text.assign(m, n);
  } else if (status == LUA_ERRMEM) {
    text = "not enough memory";
  } else {
    text = "(error object is not a string)";
  }
  lua_pop(l_, 1);
  return Error::New(std::move(text));
}

Error State::OpenLibraries() {
  return Protected(&openLibraries, nullptr);
}

Error State::Run(std::string_view text, std::string_view name) {
  std::string chunkName = "=" + std::string(name);
  int status = luaL_loadbuffer(l_, text.data(), text.size(), chunkName.c_str());
  if (status != 0) return errorFromStack(status);
  return Call(0, 0);
}

Error State::Call(int nargs, int nresults) {
  int status = lua_pcall(l_, nargs, nresults, 0);
  if (status != 0) return errorFromStack(status);
  return {};
}

Error State::Protected(int (*fn)(lua_State*), void* ud) {
  int status = lua_cpcall(l_, fn, ud);
  if (status != 0) return errorFromStack(status);
  return {};
}

}  // namespace zantor::platform::lua
