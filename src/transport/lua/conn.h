// The Lua backend connection: a stream connection to the server whose bytes
// pass through a backend script. Each Conn owns a sandboxed Lua 5.1 state
// (sandbox.cpp) running the carried "lightsword-backend.lua"; NewConn runs
// the script's handshake, then every Read hands the server's bytes to the
// script and every Write hands it the application's bytes and sends what
// it returns.
//
// One Read and one Write may run at once. mu serialises every call into
// the interpreter (which is not safe for concurrent use) and guards
// closed; socket reads and writes run outside it, so a slow network never
// holds up the other direction for longer than one script call. Close
// closes the socket before it takes mu, which wakes a Read blocked on the
// server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/conn.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::platform::lua {
class State;
}

namespace zantor::transport::lua {

using runtime::Error;
using runtime::IoResult;

inline constexpr std::string_view kScriptName = "lightsword-backend.lua";
// The most bytes one script call takes or gives.
inline constexpr size_t kMaxChunk = 65536;

// The result codes of the read and write callbacks.
enum Result : int { kError = -1, kSuccess = 0, kIgnore = 1, kHandshake = 2, kDirect = 3 };

struct Options {
  std::string Script;
  int Version = 0;
  std::string Method;
  std::string Password;
  std::string Username;
};

// Fills in the defaults and checks the script name, version, cipher and
// password length.
Error Validate(Options& o);

// The target as the script sees it.
struct Destination {
  std::string Host;  // a name, or the IP's text when given as an address
  uint16_t Port = 0;
  std::optional<std::vector<uint8_t>> IP;  // 4 or 16 bytes, network order
};

class Sandbox;

class Conn final : public platform::net::Conn {
 public:
  ~Conn() override;

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  // The first call closes the socket (its result is returned), then runs
  // the close callback and closes the interpreter; later calls do nothing.
  Error Close() override;
  platform::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  platform::net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(runtime::TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return conn_->SetWriteDeadline(t); }

  // The script's view of a callback's results.
  struct Value {
    enum Kind { Nil, Boolean, Number, Other } kind = Nil;
    bool boolean = false;
    double number = 0;
    bool Is(int code) const { return kind == Number && number == double(code); }
  };
  struct CallResult {
    Value first;
    std::vector<uint8_t> output;
  };

  // For the sandbox's host functions: the destination, and a send of data
  // whole on the socket, past the script.
  const Destination& destination() const { return dest_; }
  Error sendRaw(std::span<const uint8_t> data);

 private:
  friend class Sandbox;
  friend runtime::Result<std::shared_ptr<Conn>> newConn(const runtime::Context&, platform::net::ConnPtr,
                                                        const Destination&, Options, std::string_view);
  Conn(platform::net::ConnPtr c, Destination dest);

  // Calls the script's global name with the context datum and, when given,
  // data, under a 1-second deadline bounded by ctx. With nresults 2 the
  // second result is the output (nil, or a string of at most 64 KiB).
  runtime::Result<CallResult> callback(const runtime::Context& ctx, const char* name,
                                       std::optional<std::span<const uint8_t>> data, int nresults);
  Error handshake(const runtime::Context& ctx);

  platform::net::ConnPtr conn_;
  std::mutex mu_;
  std::mutex readMu_;
  std::mutex writeMu_;
  std::unique_ptr<Sandbox> sandbox_;  // the state and its host functions
  Destination dest_;
  std::vector<uint8_t> readBuf_;  // Read's chunk, under readMu_
  std::vector<uint8_t> pending_;  // script output Read has not returned yet
  size_t pendingOff_ = 0;
  bool closed_ = false;
  bool ready_ = false;
  std::once_flag closeOnce_;
  Error closeErr_;
};

// Runs the handshake over c for dest; on every failure c has been closed.
runtime::Result<std::shared_ptr<Conn>> NewConn(const runtime::Context& ctx, platform::net::ConnPtr c,
                                               const Destination& dest, Options options);

// The same with another script text in place of the carried one: for tests
// of the host's side of the callbacks only (Validate still runs).
runtime::Result<std::shared_ptr<Conn>> NewConnWithScript(const runtime::Context& ctx, platform::net::ConnPtr c,
                                                         const Destination& dest, Options options,
                                                         std::string_view script);

// Writes all of data; a write that takes nothing without an error fails
// with the short-write error.
Error writeAll(runtime::Writer& w, std::span<const uint8_t> data);

// s the way a %q verb prints it: in double quotes, with backslash escapes
// for quotes, backslashes, control characters and bytes that are not UTF-8.
std::string QuoteText(std::string_view s);

// The carried script's text.
std::string_view BackendScript();

}  // namespace zantor::transport::lua
