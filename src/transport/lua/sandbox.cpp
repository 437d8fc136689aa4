// The globals a backend script gets. Every host function here may end in a
// raised script error, which unwinds by longjmp: such a function keeps no
// object with a destructor alive at the point where it raises (texts that
// need formatting are pushed from an inner scope that has ended by then),
// and its output goes through the sandbox's scratch buffer.
#include "transport/lua/sandbox.h"

#include <fmt/format.h>

#include <lua.hpp>

#include <cmath>
#include <cstring>

#include "platform/crypto/keystream.h"
#include "platform/crypto/random.h"
#include "runtime/errorf.h"

namespace zantor::transport::lua {

namespace crypto = platform::crypto;

namespace {

// Registry names. The first keeps the context datum alive, the second is the metatable of the
// cipher holders, and the third is the table require looks in.
constexpr const char* kCtxKey = "zantor.lua.context";
constexpr const char* kCipherMeta = "zantor.lua.cipher";
constexpr const char* kModulesKey = "zantor.lua.modules";

struct CipherRow {
  std::string_view name;
  crypto::StreamKind kind;
};
constexpr CipherRow kCiphers[] = {
    {"aes-128-cfb", crypto::StreamKind::Aes128Cfb}, {"aes-192-cfb", crypto::StreamKind::Aes192Cfb},
    {"aes-256-cfb", crypto::StreamKind::Aes256Cfb}, {"aes-128-ofb", crypto::StreamKind::Aes128Ofb},
    {"aes-192-ofb", crypto::StreamKind::Aes192Ofb}, {"aes-256-ofb", crypto::StreamKind::Aes256Ofb},
};

// Works only in closures whose first upvalue is the sandbox, as setFunction makes them.
// cipherUpdate has its upvalues in another order and must not call it.
Sandbox* sandboxOf(lua_State* L) {
  return static_cast<Sandbox*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Pushes text as the error value; the caller then returns lua_error(L).
void pushText(lua_State* L, std::string_view text) {
  // Lua copies the bytes, so text may belong to a temporary.
  lua_pushlstring(L, text.data(), text.size());
}

// Raises text as it stands (luaL_error would put the caller's position in
// front of it).
int raise(lua_State* L, const char* text) {
  lua_pushstring(L, text);
  return lua_error(L);
}

// The view points into Lua's own string and holds only while that argument stays on the stack.
// Zero bytes inside it are kept.
std::string_view checkBytes(lua_State* L, int arg) {
  size_t n = 0;
  const char* s = luaL_checklstring(L, arg, &n);
  return {s, n};
}

void pushBytes(lua_State* L, std::span<const uint8_t> b) {
  lua_pushlstring(L, reinterpret_cast<const char*>(b.data()), b.size());
}

// Argument 1 of every backend function but debug: this connection's datum.
Sandbox* checkContext(lua_State* L) {
  luaL_checktype(L, 1, LUA_TUSERDATA);
  Sandbox* sb = sandboxOf(L);
  // Identity is the address alone, so a different user datum is refused. raise does not come back,
  // and the return below is reached only on a match.
  if (lua_touserdata(L, 1) != sb->ctxDatum) raise(L, "invalid backend context");
  return sb;
}

// ---- backend ----

int getUuid(lua_State* L) {
  checkContext(L);
  lua_pushliteral(L, "connection");
  return 1;
}

int getProxyType(lua_State* L) {
  checkContext(L);
  // The same value as PROXY.TCP in setup.
  lua_pushnumber(L, 1);
  return 1;
}

int getAddressHost(lua_State* L) {
  Sandbox* sb = checkContext(L);
  pushText(L, sb->conn->destination().Host);
  return 1;
}

int getAddressPort(lua_State* L) {
  Sandbox* sb = checkContext(L);
  lua_pushnumber(L, sb->conn->destination().Port);
  return 1;
}

// The IPv4 address inside ip when it is one (4 bytes, or 16 in the mapped
// form ::ffff:a.b.c.d), else empty.
std::span<const uint8_t> ipv4Of(const std::vector<uint8_t>& ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 4) return ip;
  // The last four of the 16 bytes. The result points into ip and must not outlive it.
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) return std::span(ip).subspan(12);
  return {};
}

int getAddressType(lua_State* L) {
  Sandbox* sb = checkContext(L);
  const auto& ip = sb->conn->destination().IP;
  // 3, 1 and 4 are DOMAIN, IPV4 and IPV6 in the ADDRESS table. A mapped IPv4 address counts as 1,
  // in step with the four bytes getAddressBytes gives for it.
  lua_pushnumber(L, !ip ? 3 : !ipv4Of(*ip).empty() ? 1 : 4);
  return 1;
}

int getAddressBytes(lua_State* L) {
  Sandbox* sb = checkContext(L);
  const auto& ip = sb->conn->destination().IP;
  if (!ip) {
    lua_pushliteral(L, "");
  } else if (auto v4 = ipv4Of(*ip); !v4.empty()) {
    pushBytes(L, v4);
  } else {
    pushBytes(L, *ip);
  }
  return 1;
}

int backendWrite(lua_State* L) {
  Sandbox* sb = checkContext(L);
  std::string_view data = checkBytes(L, 2);
  if (data.size() > kMaxChunk) return raise(L, "backend write exceeds size limit");
  // Carries the failure out of the scope below. A lua_error inside it would jump past the
  // destructor of e.
  bool failed = false;
  {
    Error e = sb->conn->sendRaw(runtime::AsBytes(data));
    if (e) {
      pushText(L, "backend write: " + e.Text());
      failed = true;
    }
  }
  return failed ? lua_error(L) : 0;
}

// Has nothing to release; it only checks its argument.
int backendFree(lua_State* L) {
  checkContext(L);
  return 0;
}

int backendDebug(lua_State*) {
  return 0;
}

// ---- network ----

int networkHtons(lua_State* L) {
  double port = luaL_checknumber(L, 1);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The second test turns away fractions such as 80.5.
  if (!(port >= 0 && port <= 65535) || port != std::floor(port)) return raise(L, "invalid port");
  auto p = uint16_t(port);
  // High byte first: 443 becomes 1 and 187.
  char out[2] = {char(p >> 8), char(p & 0xff)};
  lua_pushlstring(L, out, 2);
  return 1;
}

// ---- crypto ----

int randBytes(lua_State* L) {
  Sandbox* sb = sandboxOf(L);
  double n = luaL_checknumber(L, 1);
  // NaN fails here as well. A fraction is allowed and cut by the conversion, so 2.9 gives two
  // bytes.
  if (!(n >= 0 && n <= double(kMaxChunk))) return raise(L, "random size exceeds limit");
  auto count = size_t(n);
  crypto::RandomBytes(std::span(sb->scratch).first(count));
  pushBytes(L, std::span(sb->scratch).first(count));
  return 1;
}

int cipherGc(lua_State* L) {
  auto* ks = static_cast<crypto::KeystreamPtr*>(luaL_checkudata(L, 1, kCipherMeta));
  // Lua frees only the raw block, so the destructor is run by hand. A holder left empty by a
  // failed cipherNew is fine, as there is nothing to delete.
  ks->~unique_ptr();
  return 0;
}

int cipherUpdate(lua_State* L) {
  // As an upvalue the holder lives as long as this closure, even when the script has dropped the
  // table around it.
  auto* ks = static_cast<crypto::KeystreamPtr*>(lua_touserdata(L, lua_upvalueindex(1)));
  Sandbox* sb = static_cast<Sandbox*>(lua_touserdata(L, lua_upvalueindex(2)));
  // Argument 1 is the table itself, from the colon call, and is not looked at.
  std::string_view data = checkBytes(L, 2);
  if (data.size() > kMaxChunk) return raise(L, "crypto input exceeds limit");
  // The size check above keeps this within scratch. The cipher keeps its position between calls,
  // so two updates give what one update of the joined input gives.
  auto out = std::span(sb->scratch).first(data.size());
  (*ks)->XorKeyStream(out, runtime::AsBytes(data));
  pushBytes(L, out);
  return 1;
}

// These modes hold no unfinished block back, so there is nothing left to give out.
int cipherFinal(lua_State* L) {
  lua_pushliteral(L, "");
  return 1;
}

// encrypt.new and decrypt.new; the direction is upvalue 2.
int cipherNew(lua_State* L) {
  Sandbox* sb = sandboxOf(L);
  auto dir = crypto::Direction(lua_tointeger(L, lua_upvalueindex(2)));
  std::string_view method = checkBytes(L, 1);
  std::string_view key = checkBytes(L, 2);
  std::string_view iv = checkBytes(L, 3);
  const CipherRow* row = nullptr;
  for (const CipherRow& r : kCiphers)
    if (r.name == method) row = &r;
  if (!row) {
    pushText(L, "crypto: unsupported cipher " + QuoteText(method));
    return lua_error(L);
  }
  if (key.size() != crypto::Info(row->kind).keySize || iv.size() != 16) {
    return raise(L, "crypto: invalid AES key or IV size");
  }
  // The holder first, with its collector: from then on a failed
  // allocation below leaves nothing unowned.
  auto* holder = static_cast<crypto::KeystreamPtr*>(lua_newuserdata(L, sizeof(crypto::KeystreamPtr)));
  // Constructed empty before the metatable goes on, so that the collector finds a valid pointer
  // whenever it runs.
  new (holder) crypto::KeystreamPtr();
  luaL_getmetatable(L, kCipherMeta);
  lua_setmetatable(L, -2);
  bool failed = false;
  {
    auto ks = crypto::NewKeystream(row->kind, runtime::AsBytes(key), runtime::AsBytes(iv), dir);
    if (ks) {
      *holder = std::move(ks).value();
    } else {
      pushText(L, "crypto: " + ks.error().Text());
      failed = true;
    }
  }
  if (failed) return lua_error(L);
  // An absolute index, since the pushes below move the holder away from the top. The script gets
  // only the table with update and final, not the holder itself.
  int ud = lua_gettop(L);
  lua_createtable(L, 0, 2);
  lua_pushvalue(L, ud);
  lua_pushlightuserdata(L, sb);
  lua_pushcclosure(L, cipherUpdate, 2);
  lua_setfield(L, -2, "update");
  lua_pushcfunction(L, cipherFinal);
  lua_setfield(L, -2, "final");
  return 1;
}

// ---- math.random on the engine's generator ----

// 5.1's math.random draws from the C library's rand(): one sequence for the
// whole process, the same in every run unless someone seeds it.
int mathRandom(lua_State* L) {
  // The upper 53 bits, as many as a double holds exactly, scaled by 2^-53, so r stays below 1.
  double r = double(crypto::FastRandomUint64() >> 11) * 0x1.0p-53;  // [0, 1)
  switch (lua_gettop(L)) {
    case 0:
      lua_pushnumber(L, r);
      return 1;
    case 1: {
      int u = luaL_checkint(L, 1);
      luaL_argcheck(L, 1 <= u, 1, "interval is empty");
      // With u = 255 the floor gives 0 to 254, and adding 1 makes it 1 to 255.
      lua_pushnumber(L, std::floor(r * u) + 1);
      return 1;
    }
    case 2: {
      int l = luaL_checkint(L, 1);
      int u = luaL_checkint(L, 2);
      luaL_argcheck(L, l <= u, 2, "interval is empty");
      // The width is computed in double because an int could overflow: the full int range has
      // 4294967296 values.
      lua_pushnumber(L, std::floor(r * (double(u) - l + 1)) + l);
      return 1;
    }
    default:
      return luaL_error(L, "wrong number of arguments");
  }
}

// The seed is accepted and ignored, so a script that calls this keeps working but cannot fix the
// sequence.
int mathRandomSeed(lua_State*) {
  return 0;
}

// ---- require ----

int requireModule(lua_State* L) {
  std::string_view name = checkBytes(L, 1);
  // Only tables built by setup can be found; nothing is loaded from outside. Repeated calls give
  // the same table.
  lua_getfield(L, LUA_REGISTRYINDEX, kModulesKey);
  lua_pushlstring(L, name.data(), name.size());
  lua_rawget(L, -2);
  if (!lua_isnil(L, -1)) return 1;
  pushText(L, "module " + QuoteText(name) + " is unavailable in Lua sandbox");
  return lua_error(L);
}

// ---- set-up ----

void setNumbers(lua_State* L, const char* table, std::initializer_list<std::pair<const char*, int>> entries) {
  lua_createtable(L, 0, int(entries.size()));
  for (const auto& [k, v] : entries) {
    lua_pushnumber(L, v);
    lua_setfield(L, -2, k);
  }
  lua_setfield(L, -2, table);
}

void setFunction(lua_State* L, Sandbox* sb, const char* name, lua_CFunction fn) {
  lua_pushlightuserdata(L, sb);
  lua_pushcclosure(L, fn, 1);
  lua_setfield(L, -2, name);
}

struct SetupArgs {
  Sandbox* sb;
  const Options* options;
};

// Runs in protected mode from Open, so a failed allocation in here comes back as an error.
int setup(lua_State* L) {
  auto* a = static_cast<SetupArgs*>(lua_touserdata(L, 1));
  Sandbox* sb = a->sb;
  // The libraries are already open at this point, and setting these globals to nil takes them away
  // before a script runs.
  for (const char* name :
       {"dofile", "loadfile", "load", "loadstring", "collectgarbage", "print", "module", "newproxy"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_getglobal(L, "math");
  setFunction(L, sb, "random", mathRandom);
  setFunction(L, sb, "randomseed", mathRandomSeed);
  lua_pop(L, 1);

  lua_createtable(L, 0, 3);
  pushText(L, a->options->Method);
  lua_setfield(L, -2, "method");
  pushText(L, a->options->Password);
  lua_setfield(L, -2, "password");
  pushText(L, a->options->Username);
  lua_setfield(L, -2, "username");
  lua_setglobal(L, "settings");

  luaL_newmetatable(L, kCipherMeta);
  lua_pushcfunction(L, cipherGc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);

  lua_createtable(L, 0, 4);  // the modules, by name
  // Kept as an absolute index, because negative ones shift while the module tables are being
  // built.
  int modules = lua_gettop(L);

  lua_createtable(L, 0, 14);
  setNumbers(L, "ADDRESS", {{"IPV4", 1}, {"DOMAIN", 3}, {"IPV6", 4}});
  setNumbers(L, "PROXY", {{"TCP", 1}, {"UDP", 2}});
  setNumbers(L, "SUPPORT", {{"DIRECT_WRITE", 1}});
  setNumbers(L, "RESULT",
             {{"ERROR", kError}, {"SUCCESS", kSuccess}, {"IGNORE", kIgnore}, {"HANDSHAKE", kHandshake},
              {"DIRECT", kDirect}});
  setFunction(L, sb, "get_uuid", getUuid);
  setFunction(L, sb, "get_proxy_type", getProxyType);
  setFunction(L, sb, "get_address_host", getAddressHost);
  setFunction(L, sb, "get_address_port", getAddressPort);
  setFunction(L, sb, "get_address_type", getAddressType);
  setFunction(L, sb, "get_address_bytes", getAddressBytes);
  setFunction(L, sb, "write", backendWrite);
  setFunction(L, sb, "free", backendFree);
  setFunction(L, sb, "debug", backendDebug);
  lua_setfield(L, modules, "backend");

  lua_createtable(L, 0, 1);
  setFunction(L, sb, "htons", networkHtons);
  lua_setfield(L, modules, "network");

  lua_createtable(L, 0, 3);
  lua_createtable(L, 0, 1);
  setFunction(L, sb, "bytes", randBytes);
  lua_setfield(L, -2, "rand");
  // One function serves both directions. The sandbox has to be upvalue 1, where sandboxOf looks
  // for it, and the direction goes second.
  for (auto [name, dir] : {std::pair{"encrypt", crypto::Direction::Encrypt}, {"decrypt", crypto::Direction::Decrypt}}) {
    lua_createtable(L, 0, 1);
    lua_pushlightuserdata(L, sb);
    lua_pushinteger(L, lua_Integer(dir));
    lua_pushcclosure(L, cipherNew, 2);
    lua_setfield(L, -2, "new");
    lua_setfield(L, -2, name);
  }
  // Copies the reference, so the global crypto and require 'crypto' are the same table.
  lua_pushvalue(L, -1);
  lua_setglobal(L, "crypto");
  lua_setfield(L, modules, "crypto");

  // Left empty: requiring http succeeds but offers no functions.
  lua_newtable(L);
  lua_setfield(L, modules, "http");

  lua_setfield(L, LUA_REGISTRYINDEX, kModulesKey);
  lua_pushcfunction(L, requireModule);
  lua_setglobal(L, "require");

  // The context datum: a bare user datum with no metatable, kept alive by
  // the registry; the backend functions compare its address.
  sb->ctxDatum = lua_newuserdata(L, 1);
  lua_setfield(L, LUA_REGISTRYINDEX, kCtxKey);
  return 0;
}

// The call of one callback, run in protected mode so that every push and
// the reading of the results are covered too.
struct CallArgs {
  const char* name;
  // Without a value the callback gets the context alone; an empty span still arrives as an empty
  // string.
  std::optional<std::span<const uint8_t>> data;
  int nresults;
  // These three flags report a bad outcome without raising an error, and Call turns them into
  // texts.
  bool missing = false;
  bool badType = false;
  bool tooLong = false;
  Conn::CallResult* out;
};

// Goes by the actual Lua type, so the string '0' is Other and not Number.
Conn::Value valueAt(lua_State* L, int i) {
  Conn::Value v;
  switch (lua_type(L, i)) {
    case LUA_TNIL:
      v.kind = Conn::Value::Nil;
      break;
    case LUA_TBOOLEAN:
      v.kind = Conn::Value::Boolean;
      v.boolean = lua_toboolean(L, i) != 0;
      break;
    case LUA_TNUMBER:
      v.kind = Conn::Value::Number;
      v.number = lua_tonumber(L, i);
      break;
    default:
      v.kind = Conn::Value::Other;
  }
  return v;
}

int callProtected(lua_State* L) {
  auto* a = static_cast<CallArgs*>(lua_touserdata(L, 1));
  // Looked up by name on each call, so a script may replace a callback while it runs.
  lua_getglobal(L, a->name);
  if (!lua_isfunction(L, -1)) {
    a->missing = true;
    return 0;
  }
  lua_getfield(L, LUA_REGISTRYINDEX, kCtxKey);
  int nargs = 1;
  if (a->data) {
    pushBytes(L, *a->data);
    nargs++;
  }
  lua_call(L, nargs, a->nresults);
  // The arguments are at index 1, and lua_call puts the results where the function stood, so they
  // begin at 2. Missing results are filled with nil.
  a->out->first = valueAt(L, 2);
  if (a->nresults > 1) {
    // The type is tested directly because lua_isstring would accept numbers too. A nil leaves the
    // output empty.
    int t = lua_type(L, 3);
    if (t == LUA_TSTRING) {
      size_t n = 0;
      const char* s = lua_tolstring(L, 3, &n);
      if (n > kMaxChunk) {
        a->tooLong = true;
      } else {
        a->out->output.assign(reinterpret_cast<const uint8_t*>(s), reinterpret_cast<const uint8_t*>(s) + n);
      }
    } else if (t != LUA_TNIL) {
      a->badType = true;
    }
  }
  return 0;
}

}  // namespace

runtime::Result<std::unique_ptr<Sandbox>> Sandbox::Open(Conn* c, const Options& o) {
  auto state = platform::lua::State::New();
  if (!state) return state.error();
  // On the heap before setup runs, since setup stores this address in the closures and it must
  // stay the same.
  std::unique_ptr<Sandbox> sb(new Sandbox());
  sb->conn = c;
  // Sized once to the largest chunk. The host functions check their sizes against the same limit
  // before they use it.
  sb->scratch.resize(kMaxChunk);
  sb->state_ = std::move(state).value();
  if (Error e = sb->state_->OpenLibraries()) return e;
  SetupArgs args{sb.get(), &o};
  if (Error e = sb->state_->Protected(setup, &args)) return e;
  return sb;
}

Error Sandbox::Load(std::string_view script, runtime::TimePoint deadline) {
  state_->SetDeadline(deadline);
  // The chunk name is what script positions in error texts begin with.
  Error e = state_->Run(script, kScriptName);
  state_->ClearDeadline();
  return e;
}

runtime::Result<Conn::CallResult> Sandbox::Call(const char* name, std::optional<std::span<const uint8_t>> data, int nresults,
                                       runtime::TimePoint deadline) {
  Conn::CallResult out;
  CallArgs args{name, data, nresults};
  args.out = &out;
  lua_State* L = state_->L();
  // The stack is put back to this height after the call, so repeated callbacks do not make it
  // grow.
  int top = lua_gettop(L);
  state_->SetDeadline(deadline);
  Error e = state_->Protected(callProtected, &args);
  state_->ClearDeadline();
  lua_settop(L, top);
  // A missing callback ends the protected call without an error, so it is tested on its own. The
  // two output flags matter only once the callback has returned normally.
  if (args.missing) return runtime::Errorf("missing Lua callback {}", name);
  if (e) return runtime::Wrapf(e, "Lua {}", name);
  if (args.badType) return Error::New("Lua output must be a string");
  if (args.tooLong) return Error::New("Lua output exceeds size limit");
  return out;
}

}  // namespace zantor::transport::lua
