// The sandbox of one backend connection: its interpreter state with the
// globals a backend script may use (settings, require with the backend,
// network, crypto and http modules, the crypto global) and the context
// datum that every callback gets first. Internal to this package.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/lua/state.h"
#include "transport/lua/conn.h"

namespace zantor::transport::lua {

class Sandbox {
 public:
  // A fresh state with the sandbox opened for the connection c (whose
  // socket backend.write sends on and whose destination the address
  // functions give).
  static runtime::Result<std::unique_ptr<Sandbox>> Open(Conn* c, const Options& o);

  // Runs the script text as one chunk under deadline.
  Error Load(std::string_view script, runtime::TimePoint deadline);
  // Calls the global function name (see Conn::callback).
  runtime::Result<Conn::CallResult> Call(const char* name, std::optional<std::span<const uint8_t>> data,
                                         int nresults, runtime::TimePoint deadline);

  // What the host functions reach through their upvalue.
  Conn* conn = nullptr;
  void* ctxDatum = nullptr;
  // Output of the cipher objects, kept here rather than on the stack of a
  // host function: a raised script error leaves such a function without
  // running any destructor.
  std::vector<uint8_t> scratch;

 private:
  std::unique_ptr<platform::lua::State> state_;
};

}  // namespace zantor::transport::lua
