// The two kinds of pooled connection behind Transport (one file each, so
// the heavy library headers stay out of the rest of the build).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "platform/http/h2.h"
#include "platform/http/transport.h"
#include "runtime/timer.h"

namespace zantor::platform::http::internal {

// One attempt's outcome. retryable: the request may be sent again on
// another connection, since nothing of its answer arrived and the
// connection had served before.
struct attemptResult {
  Result<Response> resp = Error::New("http: no attempt");
  bool retryable = false;
};

// A persistent HTTP/1.1 connection: one exchange at a time, handed back to
// the transport when the response body has been read to its end.
class h1Conn : public std::enable_shared_from_this<h1Conn> {
 public:
  h1Conn(std::weak_ptr<Transport> t, std::string key, net::ConnPtr conn, size_t maxHeaderBytes);
  ~h1Conn();
  attemptResult RoundTrip(const runtime::Context& ctx, const Request& req, runtime::Duration headerTimeout);
  // Closes the connection; the first close tells the transport.
  void Close();
  bool Closed() const { return closed_.load(); }

  const std::string key;
  bool reused = false;  // it has served an exchange before
  runtime::TimerPtr idleTimer;

 private:
  friend class Body1Pooled;
  struct state;
  // After a complete exchange: back to the pool, or closed.
  void done(bool reusable);

  std::weak_ptr<Transport> t_;
  net::ConnPtr conn_;
  size_t maxHeaderBytes_;
  std::unique_ptr<state> st_;
  std::atomic<bool> closed_{false};
};

// A pooled HTTP/2 connection: an HTTP/2 session whose stream slots the
// transport hands out, closed once it has stood idle for idleConnTimeout.
class h2Conn : public std::enable_shared_from_this<h2Conn> {
 public:
  // The session joins group, which the transport closes as it goes.
  static Result<std::shared_ptr<h2Conn>> Start(std::weak_ptr<Transport> t, std::string key, net::ConnPtr conn,
                                               const TransportOptions& opts, H2SessionGroup& group);
  // Closes the session and waits for its tasks.
  ~h2Conn();
  // Takes a stream slot when the connection can carry another request.
  bool TryReserve();
  // Sends req on a reserved slot.
  attemptResult RoundTrip(const runtime::Context& ctx, const Request& req);
  // Closes the connection, open streams failing with why, and waits for
  // the session's tasks.
  void Close(const Error& why);
  // Closes the connection (and waits likewise) when no stream is open or
  // reserved.
  void CloseIfIdle();
  bool Dead();

  const std::string key;

 private:
  h2Conn(std::weak_ptr<Transport> t, std::string key, const TransportOptions& opts);
  void streamsFreed();
  void closed();
  void armIdle();

  std::weak_ptr<Transport> t_;
  TransportOptions opts_;
  std::shared_ptr<H2Session> session_;
  std::mutex mu_;
  runtime::TimerPtr idleTimer_;
  uint64_t idleEpoch_ = 0;
};

}  // namespace zantor::platform::http::internal
