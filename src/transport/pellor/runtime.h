// One run of the Pellor runtime at a time: the images written into a fresh
// private folder and checked, the executable started with "--stdin" and
// its configuration written to that pipe, and the local SOCKS5 listener
// waited for until it answers and belongs to the runtime. Stop ends the
// run and leaves nothing behind (no process, no folder).
#pragma once

#include <sys/types.h>

#include <string>

#include "runtime/context.h"
#include "runtime/signal.h"
#include "transport/pellor/pellor.h"

namespace zantor::transport::pellor {

// Where a started runtime listens and the password it takes (the user is
// kListenerUser).
struct Listener {
  uint16_t port = 0;
  std::string password;
};

// Not safe for concurrent use: the adapter calls it under its own lock.
class Runtime {
 public:
  Runtime(Endpoint endpoint, const Images& images);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const Endpoint& endpoint() const { return endpoint_; }

  // Whether a started runtime's process is still running.
  bool Alive() const;

  // Starts the runtime, first stopping one whose process has ended. On an
  // error nothing of the attempt is left.
  runtime::Result<Listener> Start(const runtime::Context& ctx);

  // Ends the process (its input closed, killed if it does not end within
  // moments) and removes its folder.
  void Stop();

  // The running process, its listener's port and folder (pid 0 when none
  // runs), for tests.
  struct State {
    pid_t pid = 0;
    uint16_t port = 0;
    std::string folder;
    bool exited = false;  // the process has ended (and is not started again yet)
  };
  State state() const;

 private:
  runtime::Error makeFolder();
  runtime::Result<std::string> writeImages();
  runtime::Error spawn(const runtime::Context& ctx, const std::string& exe);
  runtime::Error awaitListener(const runtime::Context& ctx);

  Endpoint endpoint_;
  const Images& images_;

  pid_t child_ = 0;
  int input_ = -1;
  runtime::SignalPtr done_;
  std::string temp_;
  Listener listener_;
};

}  // namespace zantor::transport::pellor
