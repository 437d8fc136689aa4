// The two kinds of pooled connection behind Transport (one file each, so
// the heavy library headers stay out of the rest of the build).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "platform/http/transport.h"
#include "runtime/timer.h"

struct nghttp2_session;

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
  attemptResult RoundTrip(const runtime::Context& ctx, const Request& req);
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

// An HTTP/2 connection on nghttp2: a background task reads frames and
// hands them to the session; requests submit streams and wait for their
// answers. mu_ guards the session and the stream table; writes to the
// connection are ordered by writeMu_ and never happen under mu_.
class h2Conn : public std::enable_shared_from_this<h2Conn> {
 public:
  static Result<std::shared_ptr<h2Conn>> Start(std::weak_ptr<Transport> t, std::string key, net::ConnPtr conn,
                                               const TransportOptions& opts);
  ~h2Conn();
  // Takes a stream slot when the connection can carry another request.
  bool TryReserve();
  // Sends req on a reserved slot.
  attemptResult RoundTrip(const runtime::Context& ctx, const Request& req);
  // Closes the connection; open streams fail with why.
  void Close(const Error& why);
  // Closes the connection when no stream is open or reserved.
  void CloseIfIdle();
  bool Dead();

  const std::string key;

  // The stream of one request (used by the body and the session callbacks).
  struct stream {
    int32_t id = -1;
    int status = 0;
    Header header;
    Header pendingHeader;
    int pendingStatus = 0;
    size_t headerBytes = 0;  // of the answer's header fields so far
    bool headersDone = false;
    bool closed = false;
    uint32_t closeCode = 0;
    bool refused = false;  // beyond the server's GOAWAY, or REFUSED_STREAM
    std::string data;      // received, not yet read
    size_t dataOff = 0;
    bool released = false;  // the reader is done with it
    Error err;              // why the stream failed locally
    std::string reqBody;
    size_t reqOff = 0;
    int flushing = 0;  // writes made for this stream's request or body, under way
  };
  runtime::IoResult ReadBody(const std::shared_ptr<stream>& s, std::span<uint8_t> p);
  // The body's reader is done: resets a stream still open and returns its
  // unread bytes to the flow-control window.
  void Release(const std::shared_ptr<stream>& s, const Error& cause);

 private:
  h2Conn(std::weak_ptr<Transport> t, std::string key, net::ConnPtr conn, const TransportOptions& opts);
  Error init();
  void readLoop();
  // Writes everything the session has to send.
  Error flush();
  // Ends the connection: open streams fail with why (and may be sent
  // again elsewhere when retryable and no answer has arrived).
  void fail(const Error& why, bool retryable);
  void streamFreed();
  // flush on behalf of stream s, which its context's end can cut short
  // (see Release); does nothing once s is released.
  Error flushFor(const std::shared_ptr<stream>& s);
  // Calls streamFreed when streams were closed since it was last told.
  void reportFreed();
  void healthCheck();
  void armIdle();

  friend struct h2Callbacks;

  std::weak_ptr<Transport> t_;
  net::ConnPtr conn_;
  TransportOptions opts_;
  nghttp2_session* s_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::mutex writeMu_;
  std::map<int32_t, std::shared_ptr<stream>> streams_;
  size_t reserved_ = 0;  // slots taken and not yet submitted
  bool goaway_ = false;
  int32_t goawayLast_ = 0;
  Error dead_;  // set once the connection has failed or was closed
  bool goneReported_ = false;
  runtime::TimePoint lastRecv_;
  bool pingPending_ = false;
  runtime::TimePoint pingSent_;
  runtime::TimerPtr healthTimer_;
  runtime::TimerPtr idleTimer_;
  uint64_t idleEpoch_ = 0;
  size_t freed_ = 0;       // streams closed during one read, to report after it
  size_t orphanData_ = 0;  // bytes received for streams nobody reads
};

}  // namespace zantor::platform::http::internal
