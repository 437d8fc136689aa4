/*
 * Builds the Lua adapter from a configuration map and opens TCP connections with it. ParseLua
 * refuses unknown keys and decodes the rest, and NewLua checks the values and prepares the
 * script's options. Each DialContext call then connects to the server, adds TLS if asked, and
 * hands the connection and the destination to luat::NewConn. One time limit covers all of these
 * steps, and a failure in any of them closes the connection.
 */
#include "adapter/outbound/lua.h"

#include "adapter/outbound/parse.h"
#include "platform/tls/tls.h"
#include "runtime/errorf.h"
#include "runtime/scope.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace luat = transport::lua;
using namespace std::chrono_literals;

namespace {

// The keys a "lua" map may hold, compared exactly as written: the
// decoder alone would also take Port or lua_version.
constexpr std::string_view kLuaKeys[] = {
    "name",           "type",      "server",     "port",        "lua-version",  "script",   "username",
    "password",       "cipher",    "tls",        "servername",  "skip-cert-verify", "udp", "plugin",
    "tfo",            "mptcp",     "interface-name", "routing-mark", "ip-version", "dialer-proxy",
};

// Shared by the connect, the TLS handshake and the start of the script together, not granted to
// each.
constexpr auto kDialBudget = 5s;

}  // namespace

Result<std::shared_ptr<Lua>> NewLua(const LuaOption& option) {
  // Brackets are refused because JoinHostPort adds them itself: write ::1, not [::1]. The slashes
  // keep out URLs and paths.
  if (option.Server.empty() || option.Server.find_first_of(" /\\\r\n\t[]") != std::string::npos) {
    return Error::New("invalid Lua server address");
  }
  if (option.Port < 1 || option.Port > 65535) return runtime::Errorf("invalid Lua port {}", option.Port);
  if (option.UDP) {
    return runtime::Errorf("Lua {} only supports TCP; udp must be false", luat::kScriptName);
  }
  if (option.SkipCertVerify) return Error::New("Lua TLS certificate verification cannot be disabled");
  if (!option.Plugin.empty() && option.Plugin != "none") {
    return runtime::Errorf("Lua plugin {} is unsupported", luat::QuoteText(option.Plugin));
  }
  // The values are matched by position, in an order that differs from LuaOption's, so a change to
  // luat::Options must be carried over here.
  luat::Options rt{option.Script, option.LuaVersion, option.Cipher, option.Password, option.Username};
  if (Error e = luat::Validate(rt)) return e;
  std::string addr = net::JoinHostPort(option.Server, std::to_string(option.Port));
  BaseSettings s = option.Basic.Settings(option.Name, addr, constant::AdapterType::Lua, false);
  return std::make_shared<Lua>(s, option, std::move(rt));
}

Lua::Lua(const BaseSettings& s, LuaOption option, luat::Options runtime)
    : Base(s), option_(std::move(option)), runtime_(std::move(runtime)) {}

Result<constant::ConnPtr> Lua::DialContext(const Context& parent, Metadata& m) {
  // A host name or a valid IP is enough, but the port must not be zero.
  if ((m.Host.empty() && !m.DstIP.IsValid()) || m.DstPort == 0) {
    return Error::New("invalid Lua destination metadata");
  }
  // Plain variables, not a structured binding: the lambdas below capture
  // them, which clang 14 (the fuzz build) does not allow of bindings.
  auto made = runtime::WithTimeout(parent, kDialBudget);
  runtime::Context ctx = std::move(made.first);
  runtime::CancelFunc cancel = std::move(made.second);
  // Runs on success too, so the context is already cancelled when the caller receives the
  // connection.
  auto cancelAtEnd = runtime::Defer([&] { cancel(); });
  auto raw = dialer_->DialContext(ctx, "tcp", addr_);
  if (!raw) return raw.error();
  net::ConnPtr c = *raw;
  // Captures c by reference, so after the handshake it closes the TLS connection and not just the
  // raw one.
  auto closeOnFailure = runtime::Defer([&] { c->Close(); });
  // The connection gets the time limit as well, so reads and writes during the handshake and the
  // script's start are bounded.
  if (ctx.Deadline() != runtime::kNoDeadline) c->SetDeadline(ctx.Deadline());
  if (option_.TLS) {
    platform::tls::Config cfg;
    cfg.serverName = option_.ServerName.empty() ? option_.Server : option_.ServerName;
    cfg.minVersion = platform::tls::VersionTLS12;
    auto tc = platform::tls::DialClient(ctx, c, cfg);
    if (!tc) return runtime::Wrapf(tc.error(), "Lua TLS handshake");
    c = *tc;
  }
  luat::Destination dest;
  dest.Port = m.DstPort;
  // The name is preferred even when an IP is known; dest.IP is filled only when there is no name.
  if (!m.Host.empty()) {
    dest.Host = m.Host;
  } else {
    dest.Host = m.DstIP.String();
    auto b = m.DstIP.Bytes();
    dest.IP.emplace(b.begin(), b.end());
  }
  auto lc = luat::NewConn(ctx, c, dest, runtime_);
  if (!lc) return lc.error();
  // From here the new connection is handed to the caller, so it must not be closed on return. Its
  // deadline is lifted next, or traffic would fail once the dial limit had passed.
  closeOnFailure.Dismiss();
  (*lc)->SetDeadline(runtime::kNoDeadline);
  return NewConn(std::move(lc).value(), *this);
}

Result<ProxyAdapterPtr> ParseLua(const platform::json::Map& mapping, const BasicOption& given) {
  // Checked before decoding, so a misspelt key such as Port is reported by name instead of being
  // accepted.
  for (const auto& [key, value] : mapping) {
    if (std::find(std::begin(kLuaKeys), std::end(kLuaKeys), key) == std::end(kLuaKeys)) {
      return runtime::Errorf("unsupported Lua field {}", luat::QuoteText(key));
    }
  }
  LuaOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewLua(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
