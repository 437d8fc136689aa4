// The session pool of an AnyTLS client: each new stream takes the newest
// idle session or a freshly dialled one; a closed stream gives its session
// back; a cleanup task closes sessions idle for too long, keeping a
// minimum. A session carries one stream at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/context.h"
#include "transport/anytls/session/session.h"
#include "transport/anytls/session/skiplist.h"

namespace zantor::transport::anytls::session {

// Dials the server and writes the connection preface.
using DialOutFunc = std::function<Result<platform::net::ConnPtr>(const runtime::Context&)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Intervals and timeouts of 5 s or less become 30 s. Starts the cleanup.
  static std::shared_ptr<Client> New(const runtime::Context& ctx, DialOutFunc dialOut, PaddingCellPtr padding,
                                     runtime::Duration idleSessionCheckInterval,
                                     runtime::Duration idleSessionTimeout, int minIdleSession);

  // "failed to create session: <cause>" when no session can be dialled,
  // "failed to create stream: <cause>" when the session refuses a stream
  // (the session is then closed).
  Result<StreamPtr> CreateStream(const runtime::Context& ctx);
  // Closes every session, busy ones too; no stream is handed out later.
  Error Close();

  // For the tests: idle and live sessions right now.
  size_t IdleCount();
  size_t SessionCount();

 private:
  Client(const runtime::Context& ctx, DialOutFunc dialOut, PaddingCellPtr padding, runtime::Duration timeout,
         int minIdle);
  Result<SessionPtr> createSession(const runtime::Context& ctx);
  SessionPtr getIdleSession();
  void idleCleanup();
  void idleCleanupExpTime(runtime::TimePoint expTime);

  runtime::Context die_;
  runtime::CancelFunc dieCancel_;
  DialOutFunc dialOut_;
  std::atomic<uint64_t> sessionCounter_{0};
  std::mutex idleSessionLock_;
  SkipList<SessionPtr> idleSession_;
  std::mutex sessionsLock_;
  std::map<uint64_t, SessionPtr> sessions_;
  PaddingCellPtr padding_;
  runtime::Duration idleSessionTimeout_;
  int minIdleSession_;
  bool cleanupOnCreate_ = false;  // set once, before the client is handed out
};

}  // namespace zantor::transport::anytls::session
