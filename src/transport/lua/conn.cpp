/*
 * Drives a stream connection through script callbacks, from option checks and handshake to
 * reading, writing and closing. newConn builds the Conn, opens and loads its sandbox, and runs the
 * handshake before anyone else can reach the object, so those steps call the script without mu_.
 * Afterwards Read and Write each take their own direction lock first and mu_ only around a script
 * call. Output that does not fit the caller's buffer waits in pending_. A script failure in either
 * direction closes the whole connection, because both share one interpreter.
 */
#include "transport/lua/conn.h"

#include <algorithm>
#include <cstring>

#include "runtime/errorf.h"
#include "runtime/scope.h"
#include "transport/lua/sandbox.h"

namespace zantor::transport::lua {

using runtime::Context;
using namespace std::chrono_literals;

namespace {

constexpr size_t kHandshakeRead = 4096;
// Bounds the sum of all handshake reads, not one read: sixteen full reads of 4096 bytes make
// exactly 65536 and pass, and one byte more fails.
constexpr size_t kHandshakeLimit = 65536;
constexpr auto kCallBudget = 1s;
constexpr auto kHandshakeBudget = 10s;

// A result that is not a number matches no code, so a script that returns nil is treated as having
// failed.
bool isOneOf(const Conn::Value& v, std::initializer_list<int> codes) {
  return std::any_of(codes.begin(), codes.end(), [&](int c) { return v.Is(c); });
}

}  // namespace

// Defaults are written into o before each check, so options with only a password set pass as
// version 1 with aes-256-cfb. The password limit counts bytes, not characters.
Error Validate(Options& o) {
  if (o.Script.empty()) o.Script = std::string(kScriptName);
  if (o.Script != kScriptName) {
    return runtime::Errorf("unsupported Lua script {}: version 1 only accepts bundled {}", QuoteText(o.Script),
                           kScriptName);
  }
  if (o.Version == 0) o.Version = 1;
  if (o.Version != 1) return runtime::Errorf("unsupported Lua backend version {}", o.Version);
  if (o.Method.empty()) o.Method = "aes-256-cfb";
  static constexpr std::string_view kMethods[] = {"aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
                                                  "aes-128-ofb", "aes-192-ofb", "aes-256-ofb"};
  if (std::find(std::begin(kMethods), std::end(kMethods), o.Method) == std::end(kMethods)) {
    return runtime::Errorf("unsupported Lua cipher {}", QuoteText(o.Method));
  }
  if (o.Password.empty() || o.Password.size() > 128) return Error::New("Lua password must contain 1 to 128 bytes");
  return {};
}

Error writeAll(runtime::Writer& w, std::span<const uint8_t> data) {
  while (!data.empty()) {
    IoResult r = w.Write(data);
    if (r.err) return r.err;
    // Without this check a writer that takes nothing and reports no error would keep the loop
    // running forever.
    if (r.n == 0) return runtime::ErrShortWrite;
    data = data.subspan(std::min(r.n, data.size()));
  }
  return {};
}

Conn::Conn(platform::net::ConnPtr c, Destination dest) : conn_(std::move(c)), dest_(std::move(dest)) {}

Conn::~Conn() {
  Close();
}

// Takes no lock: a host function runs inside a script call that may already hold mu_, and locking
// that mutex again on the same thread would deadlock.
Error Conn::sendRaw(std::span<const uint8_t> data) {
  return writeAll(*conn_, data);
}

// The caller must hold mu_, or be newConn before the Conn is shared, and sandbox_ must be set. The
// earlier of the two limits wins: with 0.3 seconds of the handshake left, a call gets 0.3 seconds,
// not 1.
runtime::Result<Conn::CallResult> Conn::callback(const Context& ctx, const char* name,
                                        std::optional<std::span<const uint8_t>> data, int nresults) {
  runtime::TimePoint deadline = std::min(runtime::DeadlineAfter(kCallBudget), ctx.Deadline());
  return sandbox_->Call(name, data, nresults, deadline);
}

// The script may declare itself ready at once by returning true; otherwise server bytes are fed to
// it until it answers kHandshake. Each call gets only the bytes of the latest read, so the script
// must keep partial messages itself.
Error Conn::handshake(const Context& ctx) {
  auto hs = callback(ctx, "wa_lua_on_handshake_cb", std::nullopt, 1);
  if (!hs) return hs.error();
  if (hs->first.kind == Value::Boolean && hs->first.boolean) ready_ = true;
  std::vector<uint8_t> buf(kHandshakeRead);
  size_t total = 0;
  for (;;) {
    // Checked even when the script is ready, so a handshake that finishes after its time is up
    // still fails.
    if (ready_) return ctx.Err();
    IoResult r = conn_->Read(buf);
    if (r.n > 0) {
      total += r.n;
      if (total > kHandshakeLimit) return Error::New("Lua handshake exceeds size limit");
      auto res = callback(ctx, "wa_lua_on_read_cb", std::span<const uint8_t>(buf).first(r.n), 2);
      if (!res) return res.error();
      if (res->first.Is(kHandshake)) {
        ready_ = true;
        // Output that comes with the end of the handshake is kept for the application, and the
        // first Read returns it before touching the socket.
        pending_ = std::move(res->output);
      } else if (!res->first.Is(kIgnore)) {
        // kSuccess and kDirect end up here too: before the handshake is done only kIgnore and
        // kHandshake are valid answers.
        return Error::New("Lua backend rejected handshake");
      }
    }
    // A read that fails because the handshake's time ran out (the hook
    // closed the socket, or the socket's own deadline, set to the same
    // time, passed a moment before the context noticed) reports that.
    if (!ready_ && r.err) {
      if (Error ce = ctx.Err()) return ce;
      if (ctx.Deadline() != runtime::kNoDeadline && runtime::Now() >= ctx.Deadline()) {
        return runtime::ErrContextDeadlineExceeded;
      }
      return r.err;
    }
  }
}

// Takes over c: failures before the Conn exists close c directly, and later ones go through
// Conn::Close, which also shuts the sandbox down if it was opened.
runtime::Result<std::shared_ptr<Conn>> newConn(const Context& parent, platform::net::ConnPtr c, const Destination& dest,
                                      Options options, std::string_view script) {
  auto [ctx, cancel] = runtime::WithTimeout(parent, kHandshakeBudget);
  auto cancelAtEnd = runtime::Defer([&cancel = cancel] { cancel(); });
  if (Error e = Validate(options)) {
    c->Close();
    return e;
  }
  // The 255-byte limit applies only when the host must serve as a name. With an IP present, Host
  // is still required but may have any length.
  bool ipOk = !dest.IP || dest.IP->size() == 4 || dest.IP->size() == 16;
  if (dest.Host.empty() || dest.Port == 0 || !ipOk || (!dest.IP && dest.Host.size() > 255)) {
    c->Close();
    return Error::New("invalid Lua destination");
  }
  // The constructor is private, so std::make_shared cannot reach it. c is copied rather than moved
  // because the timeout hook below needs it too.
  std::shared_ptr<Conn> conn(new Conn(c, dest));
  // The sandbox gets a plain pointer back to its owner; a shared one would form a cycle and keep
  // both alive.
  auto sb = Sandbox::Open(conn.get(), options);
  if (!sb) {
    conn->Close();
    return sb.error();
  }
  conn->sandbox_ = std::move(sb).value();
  runtime::TimePoint loadDeadline = std::min(runtime::DeadlineAfter(kCallBudget), ctx.Deadline());
  if (Error e = conn->sandbox_->Load(script, loadDeadline)) {
    conn->Close();
    return runtime::Wrapf(e, "load Lua backend");
  }
  // Only a failed call matters here; the value the script returns is not used.
  if (auto flags = conn->callback(ctx, "wa_lua_on_flags_cb", std::nullopt, 1); !flags) {
    conn->Close();
    return flags.error();
  }
  // A read that waits for the server wakes when the handshake's time runs
  // out: the hook closes the socket. It is gone before the context is
  // cancelled, so a finished connection is never closed by it.
  auto stop = runtime::AfterFunc(ctx, [c] { c->Close(); });
  Error e = conn->handshake(ctx);
  // A false stop() means that the hook has already started and the socket is closed or closing, so
  // even a successful handshake must be reported as an error.
  if (!stop() && !e) e = ctx.Err() ? ctx.Err() : runtime::ErrClosed;
  if (e) {
    conn->Close();
    return e;
  }
  return conn;
}

runtime::Result<std::shared_ptr<Conn>> NewConn(const Context& ctx, platform::net::ConnPtr c, const Destination& dest,
                                      Options options) {
  return newConn(ctx, std::move(c), dest, std::move(options), BackendScript());
}

runtime::Result<std::shared_ptr<Conn>> NewConnWithScript(const Context& ctx, platform::net::ConnPtr c,
                                                const Destination& dest, Options options, std::string_view script) {
  return newConn(ctx, std::move(c), dest, std::move(options), script);
}

// readMu_ covers readBuf_, pending_ and pendingOff_. Leftover output goes out first, so the script
// sees new bytes only once its earlier output has been fully returned.
IoResult Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  std::lock_guard rl(readMu_);
  // Hands out what fits and keeps the rest: 10 bytes of output read through a 4-byte buffer arrive
  // as 4, 4 and 2.
  auto deliver = [&](std::vector<uint8_t>& from, size_t& off) {
    size_t n = std::min(p.size(), from.size() - off);
    std::memcpy(p.data(), from.data() + off, n);
    off += n;
    if (off == from.size()) {
      from.clear();
      off = 0;
    }
    return n;
  };
  if (pendingOff_ < pending_.size()) return {deliver(pending_, pendingOff_), {}};
  size_t chunk = std::min(p.size(), kMaxChunk);
  if (readBuf_.size() < chunk) readBuf_.resize(chunk);
  auto buf = std::span<uint8_t>(readBuf_).first(chunk);
  for (;;) {
    IoResult r = conn_->Read(buf);
    if (r.n == 0) return {0, r.err};
    // After Close the bytes just read are dropped (Close below is then a
    // no-op).
    auto res = [&]() -> runtime::Result<CallResult> {
      // The lock ends with this lambda. Close takes mu_ itself, so calling it from in here would
      // deadlock.
      std::lock_guard lk(mu_);
      if (closed_) return runtime::ErrClosed;
      return callback(runtime::Background(), "wa_lua_on_read_cb", buf.first(r.n), 2);
    }();
    if (!res) {
      Close();
      return {0, res.error()};
    }
    if (res->first.Is(kError)) {
      Close();
      return {0, Error::New("Lua backend read error")};
    }
    if (!isOneOf(res->first, {kSuccess, kDirect, kIgnore})) {
      Close();
      return {0, Error::New("invalid Lua read result")};
    }
    // With no output the loop reads again instead of returning zero bytes without an error. When
    // output and a socket error come together, the output is returned first.
    if (!res->output.empty()) {
      pending_ = std::move(res->output);
      pendingOff_ = 0;
      return {deliver(pending_, pendingOff_), {}};
    }
    if (r.err) return {0, r.err};
  }
}

// Splits p into script calls of at most 64 KiB: 150000 bytes go as 65536, 65536 and 18928. On
// failure the count covers only chunks whose output was sent whole.
IoResult Conn::Write(std::span<const uint8_t> p) {
  std::lock_guard wl(writeMu_);
  size_t done = 0;
  while (done < p.size()) {
    auto chunk = p.subspan(done, std::min(kMaxChunk, p.size() - done));
    auto res = [&]() -> runtime::Result<CallResult> {
      std::lock_guard lk(mu_);
      if (closed_) return runtime::ErrClosed;
      return callback(runtime::Background(), "wa_lua_on_write_cb", chunk, 2);
    }();
    if (!res) {
      Close();
      return {done, res.error()};
    }
    if (!isOneOf(res->first, {kSuccess, kDirect})) {
      Close();
      return {done, Error::New("Lua backend write error")};
    }
    // Sent after mu_ is released but still under writeMu_, so output reaches the socket in the
    // order the script produced it.
    if (Error e = writeAll(*conn_, res->output)) {
      Close();
      return {done, e};
    }
    done += chunk.size();
  }
  return {p.size(), {}};
}

Error Conn::Close() {
  bool first = false;
  std::call_once(closeOnce_, [&] {
    first = true;
    closeErr_ = conn_->Close();
    std::lock_guard lk(mu_);
    // Set under the same lock that drops the sandbox, so a Read or Write that finds closed_ false
    // can rely on sandbox_ until it releases mu_.
    closed_ = true;
    if (sandbox_) {
      (void)callback(runtime::Background(), "wa_lua_on_close_cb", std::nullopt, 1);
      sandbox_.reset();
    }
  });
  return first ? closeErr_ : Error{};
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  auto hex = [&](uint8_t b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  };
  for (size_t i = 0; i < s.size();) {
    auto c = uint8_t(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            hex(c);
          } else {
            out += char(c);
          }
      }
      i++;
      continue;
    }
    // A well-formed UTF-8 sequence stands as it is; any other byte is
    // escaped on its own.
    size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    // The test for 3 bytes above also catches leads past 0xf4, which start no valid sequence, so
    // they are reset here.
    if (c > 0xf4) len = 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; k++) ok = (uint8_t(s[i + k]) & 0xc0) == 0x80;
    if (ok && len == 3) {
      auto c1 = uint8_t(s[i + 1]);
      // Rejects overlong forms after 0xe0 and UTF-16 surrogates after 0xed, such as ed a0 80 for
      // U+D800.
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (ok && len == 4) {
      auto c1 = uint8_t(s[i + 1]);
      // Rejects overlong forms after 0xf0 and, after 0xf4, values above U+10FFFF.
      ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    // Only the lead byte is escaped and the scan resumes at the next one, so a valid character
    // right after a broken lead is kept.
    if (!ok) {
      hex(c);
      i++;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace zantor::transport::lua
